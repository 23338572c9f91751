// The parts of the probe lock that are the same on every system: names and holder texts.
#include "platform/ProbeLock.h"

#include <cstdio>
#include <utility>

namespace probelock {

namespace {

// Long enough for any serial number an instance id carries, short enough that the file
// name, with its prefix and suffix, stays well inside a file system's 255 bytes.
constexpr std::size_t longestName = 160;

// Explicit ranges keep the answer independent of the locale. '%' and '.' are not plain, so a '%'
// in the result marks an escape and a '.' can only be the joint between scope and key.
bool plain(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string escaped(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (plain(c)) {
            out.push_back(c);
        } else {
            char hex[4];
            // The cast through unsigned char stops sign extension: byte 0xE9 becomes %E9, which
            // with the terminator just fills the four chars.
            std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
            out += hex;
        }
    }
    return out;
}

} // namespace

std::string ProbeHolder::describe() const
{
    std::string details;
    if (processId)
        details = "process " + std::to_string(processId);
    if (!user.empty())
        details += (details.empty() ? "" : ", ") + std::string("user ") + user;
    // Without a program name the details stand alone, without brackets: "process 12".
    if (program.empty())
        return details.empty() ? "another program" : details;
    return details.empty() ? program : program + " (" + details + ")";
}

ProbeLock::ProbeLock(ProbeLock&& other) noexcept
    : state_(std::exchange(other.state_, State::unavailable)),
      heldBy_(std::move(other.heldBy_)),
      problem_(std::move(other.problem_)),
      held_(std::move(other.held_))
{
}

ProbeLock& ProbeLock::operator=(ProbeLock&& other) noexcept
{
    if (this != &other) {
        // Lets go of this object's own lock before taking over the other's; the self-check keeps a
        // self-move from dropping it.
        release();
        state_ = std::exchange(other.state_, State::unavailable);
        heldBy_ = std::move(other.heldBy_);
        problem_ = std::move(other.problem_);
        held_ = std::move(other.held_);
    }
    return *this;
}

ProbeLock::~ProbeLock()
{
    release();
}

std::string probeLockName(const std::string& scope, const std::string& key)
{
    std::string name = scope.empty() ? escaped(key) : escaped(scope) + "." + escaped(key);
    // An empty name, from an empty scope and key, also takes the hashed form.
    if (name.size() <= longestName && !name.empty())
        return name;
    // FNV-1a over scope and key keeps long names apart.
    std::uint64_t hash = 14695981039346656037ull;
    // The newline keeps the boundary in the hash: "ab" with "c" differs from "a" with "bc".
    for (char c : scope + '\n' + key) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    char tail[24];
    std::snprintf(tail, sizeof tail, "-%016llx", static_cast<unsigned long long>(hash));
    // The lengths add up to the limit: 1 for '_', up to 142 of the name, 17 for '-' and sixteen
    // digits, 160 in all.
    return "_" + name.substr(0, longestName - 17 - 1) + tail;
}

std::string holderText(const ProbeHolder& holder)
{
    // A line break inside a name would shift the lines that parseHolderText counts on.
    const auto oneLine = [](const std::string& text) {
        std::string line;
        for (char c : text)
            line.push_back(c == '\n' || c == '\r' ? ' ' : c);
        return line;
    };
    return oneLine(holder.program) + "\n" + std::to_string(holder.processId) + "\n" + oneLine(holder.user) + "\n";
}

ProbeHolder parseHolderText(const std::string& text)
{
    ProbeHolder holder;
    const std::size_t end = text.find('\n');
    if (end == std::string::npos)
        return holder;
    holder.program = text.substr(0, end);
    std::uint64_t id = 0;
    std::size_t at = end + 1;
    // The bound is tested before each digit, so id cannot overflow 64 bits. "4294967296" is read
    // whole, then refused below, leaving process id and user unset but the program kept.
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9' && id <= 0xFFFFFFFFu; ++at)
        id = id * 10 + static_cast<std::uint64_t>(text[at] - '0');
    if (at < text.size() && text[at] == '\n' && id <= 0xFFFFFFFFu) {
        holder.processId = static_cast<std::uint32_t>(id);
        const std::size_t userEnd = text.find('\n', at + 1);
        // A user line without its closing newline counts as cut off and is dropped.
        if (userEnd != std::string::npos)
            holder.user = text.substr(at + 1, userEnd - at - 1);
    }
    // Printable names only: they end up in messages on a terminal.
    for (std::string* name : {&holder.program, &holder.user})
        for (char& c : *name)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                c = '?';
    return holder;
}

} // namespace probelock
