// Reading the faults through their table.
#include "sim/Faults.h"

#include <cstddef>
#include <iterator>

namespace sim {

namespace {

// The table is the one declaration of a fault's values: check it as it is compiled.
constexpr bool wellFormed(const FaultKey& fault)
{
    // Both null or both set is an error, since readers of the table choose by flag alone.
    if ((fault.flag == nullptr) == (fault.value == nullptr))
        return false;
    if (fault.flag)
        return !fault.everyTime && !fault.formerNone;
    const bool rangeOk = fault.low >= 0 && fault.low <= fault.high;
    // A former none inside the range would make a real value unreadable. For shortReplyBytes the
    // range is 0 to 76, so -1 is free to mean none.
    const bool formerOutside = !fault.formerNone || *fault.formerNone < fault.low || *fault.formerNone > fault.high;
    // Where -1 means every time, it cannot also have meant none.
    const bool formerNotEvery = !fault.formerNone || !fault.everyTime || *fault.formerNone != -1;
    return rangeOk && formerOutside && formerNotEvery;
}

constexpr bool tableWellFormed()
{
    for (const FaultKey& fault : faultKeys)
        if (!wellFormed(fault))
            return false;
    return true;
}

static_assert(tableWellFormed(), "each fault is a flag or a value with a range that keeps -1 and its former none apart");

// How many members an aggregate has: the most initializers it takes.
struct AnyMember {
    // Converts to whatever type a member has, so it can stand in for any initializer.
    template <typename T>
    constexpr operator T() const { return T{}; }
};

template <typename T, typename... Members>
constexpr std::size_t memberCount()
{
    // Adds one initializer per step until the aggregate refuses another. Faults accepts 13 and
    // rejects a fourteenth, so the count is 13.
    if constexpr (requires { T{Members{}..., AnyMember{}}; })
        return memberCount<T, Members..., AnyMember>();
    else
        return sizeof...(Members);
}

static_assert(memberCount<Faults>() == std::size(faultKeys), "every member of Faults has its row in faultKeys");

} // namespace

bool faultIsSet(const Faults& faults, const FaultKey& fault)
{
    return fault.flag ? faults.*fault.flag : (faults.*fault.value).has_value();
}

std::string describeFaults(const Faults& faults)
{
    std::string text;
    for (const FaultKey& fault : faultKeys) {
        if (!faultIsSet(faults, fault))
            continue;
        if (!text.empty())
            text += ' ';
        text += fault.key;
        text += '=';
        // The value is dereferenced only for rows without a flag, and faultIsSet() has already
        // shown that it is present.
        text += fault.flag ? std::string("true") : std::to_string(*(faults.*fault.value));
    }
    return text;
}

} // namespace sim
