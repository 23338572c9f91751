// Parsing quorvane-probes' arguments, and the help text that documents them.
#include "CommandLine.h"

#include "ProbeSelection.h"

// The options --worker, --image-sha256 and --image-shown are parsed below but left out here, since
// a coordinating process passes them to its workers and users don't. The upper limit of --jobs is
// written out as 8 in several places and has to follow maxJobs.
const char* const probesHelpText =
    "Usage: quorvane-probes COMMAND [OPTION]... [SERIAL]\n"
    "  or:  quorvane-probes trace summary FILE\n"
    "  or:  quorvane-probes trace strip FILE OUT [--image=IMAGE]\n"
    "List the attached Quorvane probes, read their firmware, and install firmware into them;\n"
    "read back the USB trace of a run for a bug report.\n"
    "\n"
    "Commands:\n"
    "  list              product id, variant (\"unsupported\" for a variant without a\n"
    "                    built-in image), serial number and location of each probe\n"
    "  info [SERIAL]     loader version, installed firmware (\"not installed\" without a\n"
    "                    valid image) and the built-in image of a probe\n"
    "  install [SERIAL]  read the installed firmware, connect to the loader (reopening the\n"
    "                    link where the variant restarts), erase, write and verify the\n"
    "                    image in 8 KiB chunks, disconnect\n"
    "  install --all     every attached probe, several at the same time (see --jobs),\n"
    "                    each with its own lines and result, then a summary;\n"
    "                    unsupported probes are reported, not installed\n"
    "  watch             station mode: installs into each probe as it is plugged in,\n"
    "                    polling once a second (probes attached at the start count as\n"
    "                    plugged in; unplugging and plugging in again counts anew), one\n"
    "                    result line per probe, until Ctrl+C, SIGTERM or SIGHUP; then a\n"
    "                    summary; several probes at the same time (see --jobs)\n"
    "  trace summary FILE\n"
    "                    what a USB trace (see Probes below) shows, for a bug report:\n"
    "                    the program that wrote it, each probe and its appearances on\n"
    "                    the bus, the loader commands with the probe's replies decoded\n"
    "                    (runs of erases, writes and verifies as one row each), and\n"
    "                    where it failed; idle reads and the FTDI chip's requests are\n"
    "                    counted, not listed. Reads the file alone: no probe is used\n"
    "  trace strip FILE OUT\n"
    "                    writes OUT, a copy of the trace without the bytes of the\n"
    "                    firmware image it installed (a report need not carry them):\n"
    "                    each write names the part of the image it carried instead,\n"
    "                    and a last line names the image by its SHA-256, so every\n"
    "                    other line keeps its number; the image is --image or the\n"
    "                    built-in image of the trace's probes (of several variants:\n"
    "                    the one the writes carry most of). OUT is readable by its\n"
    "                    owner alone; the sizes before and after go to standard error\n"
    "SERIAL may be left out when exactly one probe is attached.\n"
    "\n"
    "Options:\n"
    "  --json            machine-readable output (see JSON below)\n"
    "  --all             install: every attached probe\n"
    "  --image=FILE      install, watch: this image file instead of the built-in image;\n"
    "                    trace strip: the image file the traced run installed\n"
    "  --force           install, watch: install even over the same or a newer version\n"
    "  --jobs=N          install --all, watch: install up to N probes (1 to 8) at the same\n"
    "                    time, each in a process of its own, so that one probe's failure,\n"
    "                    hang or unplugging touches no other; default: one per attached\n"
    "                    probe, at most 8 (watch: 8); 1 installs one probe after another\n"
    "  -h, --help        display this help and exit\n"
    "      --version     output version information and exit\n"
    "\n"
    "Before anything is written:\n"
    "  A probe that already has the image's version (number and build text) is left\n"
    "  alone, and one with a newer version is refused; --force installs in both cases.\n"
    "  An image file must pass the checks of quorvane-image info (magic, header and\n"
    "  payload lengths, payload CRC, build text) and suit the probe's variant: the\n"
    "  header length of the variant's images (0x40 or 0x48), the variant's flash,\n"
    "  room above its load address and, in the 0x48 form, a start address inside the\n"
    "  image as installed, with the Thumb bit as the variant's own image has it. The\n"
    "  file must be a regular file no larger than any probe's flash. An image cannot\n"
    "  tell which of the variants that share a header length and load address its\n"
    "  payload was built for (see quorvane-image catalogue), nor whether code under a\n"
    "  0x40 header was linked for the load address.\n"
    "\n"
    "Stopping install and watch:\n"
    "  Ctrl+C, SIGTERM or a hang-up (SIGHUP: the terminal or ssh session went away; on\n"
    "  Windows, closing the console window) lets the probes being installed finish, then\n"
    "  stops: install --all leaves the remaining probes alone, watch prints its summary,\n"
    "  and install exits with status 1. Output that can no longer be written (the reader\n"
    "  of a pipe went away) counts the same: the probes finish, their results go to\n"
    "  standard error, and the exit status is 1. A second Ctrl+C abandons every probe\n"
    "  being installed at its next 8 KiB chunk, leaving it without firmware in its loader\n"
    "  until it is installed again; a third ends the program at once (the probes' own\n"
    "  processes, already told to abandon, end at their next chunk by themselves).\n"
    "\n"
    "Output:\n"
    "  On a terminal, install shows a progress bar for erasing, writing and verifying;\n"
    "  into a pipe or a file it writes one line per phase. With several probes at the\n"
    "  same time, a terminal shows one line per probe being installed (serial number,\n"
    "  variant, phase, percent, rate, time left), redrawn in place, with each finished\n"
    "  probe's result above; a pipe gets one line per phase per probe, each starting\n"
    "  with the probe's serial number (watch: its result lines only). Errors are one\n"
    "  line on standard error.\n"
    "\n"
    "JSON (--json), schema 1; every object has \"schema\": 1, and later versions of the\n"
    "schema only add fields:\n"
    "  probe     {productId, variant (null: unsupported), supported, serial, location,\n"
    "            devicePath}\n"
    "  firmware  {present, major, minor, text, version (\"2.14\")}; all but present are\n"
    "            null when no valid firmware is installed\n"
    "  list      one document: {schema, command: \"list\", probes: [probe, ...]}\n"
    "  info      one document: {schema, command: \"info\", probe, loader: {major, minor},\n"
    "            installed: firmware, builtIn: firmware}\n"
    "  install, watch: JSON lines, one object each, told apart by \"event\"; every event\n"
    "  but summary carries the probe's \"serial\", and with several probes at the same\n"
    "  time their events are interleaved as they happen:\n"
    "    start     {probe, image: firmware + {source: \"built-in\"|\"file\", path}}\n"
    "    phase     {phase: readInfo|connect|erase|download|verify, text, total, units}\n"
    "              (total and units null for readInfo and connect)\n"
    "    progress  {phase, done, total}: bytes of the phase\n"
    "    note      {text}: said before writing (reinstalling, downgrading)\n"
    "    stopping  {}: a stop was requested while the probe was being installed\n"
    "    result    {probe, status, ok, previous: firmware or null, image, error}; status\n"
    "              installed|up-to-date|unsupported|refused|failed|stopped; error is the\n"
    "              exact error text, null for installed and up-to-date\n"
    "    summary   {installed, upToDate, unsupported, refused, failed, stopped, probes,\n"
    "              ok} (install --all and watch)\n"
    "  Errors are JSON on standard output as well, with the same exit status:\n"
    "    {schema, command, event: \"error\", error, exitCode}\n"
    "\n"
    "Probes:\n"
    "  Those attached to this computer; on Linux reached through libusb-1.0, which needs\n"
    "  the udev rule 70-quorvane.rules for access (see Install in the README). Off\n"
    "  Windows, QUORVANE_SIM=BENCH.json uses the simulated probes of that bench file\n"
    "  instead, and QUORVANE_USB_TRACE=FILE writes every USB transfer and control\n"
    "  request the program makes to FILE as JSON lines, for bug reports (see trace).\n"
    "\n"
    "Exit status:\n"
    "  0  success; with --all and in watch, every probe was installed, up to date or\n"
    "     left alone as unsupported\n"
    "  1  no such probe, several without a SERIAL, an unsupported probe named, an\n"
    "     unreadable or refused image, a downgrade without --force, a failure on the\n"
    "     device; with --all and in watch, any probe refused, failed or not reached;\n"
    "     install asked to stop; output that could not be written; a trace that\n"
    "     cannot be read (the line at fault is named), trace strip with nothing to\n"
    "     take out (already stripped, or no write carries the image)\n"
    "  2  bad arguments\n";

namespace {

// "help" and "version" are missing on purpose: the parser returns for them before it asks this,
// and as a plain word "version" is an unknown command.
bool isCommand(const std::string& text)
{
    return text == "list" || text == "info" || text == "install" || text == "watch" || text == "trace";
}

// trace ACTION FILE...: what is left of the command line once the options are read.
void readTraceArguments(ProbesCommandLine& line, const std::vector<std::string>& positional)
{
    // positional[0] is the word "trace" itself, the action is at 1 and the files start at 2.
    // "trace strip A B" gives the files A and B, and "trace summary" alone gives an empty list
    // that the count check refuses.
    if (positional.size() < 2)
        throw UsageError("trace needs an action: summary or strip");
    line.traceAction = positional[1];
    line.traceFiles.assign(positional.begin() + 2, positional.end());
    if (line.traceAction == "summary") {
        if (line.traceFiles.size() != 1)
            throw UsageError("trace summary takes one trace file");
    } else if (line.traceAction == "strip") {
        if (line.traceFiles.size() != 2)
            throw UsageError("trace strip takes a trace file and the file to write");
    } else {
        // The word comes from the command line and may hold control characters, so it goes through
        // printable() before it enters the message.
        throw UsageError("unknown trace action '" + printable(line.traceAction) + "' (summary or strip)");
    }
    // A quoted empty argument from the shell passes the count checks above, so it has to be caught
    // separately.
    for (const std::string& file : line.traceFiles)
        if (file.empty())
            throw UsageError("empty file name");
    // The options were stored before the command was known, so one that doesn't suit trace can
    // only be refused here.
    if (line.json)
        throw UsageError("trace writes no JSON");
    if (line.image && line.traceAction != "strip")
        throw UsageError("--image goes with install, watch and trace strip only");
}

} // namespace

// Runs the full parser, so the answer matches what the real parse will decide: "install --help"
// yields the command "help" and needs no device.
bool probesCommandUsesDevices(const std::vector<std::string>& args)
{
    try {
        const std::string command = parseProbesCommandLine(args).command;
        return command != "trace" && command != "help" && command != "version";
    } catch (const UsageError&) {
        return false; // said without a probe
    }
}

// Also goes by the full parse: --worker together with list or with a serial number throws there,
// so such a command line doesn't count as a worker's.
bool probesCommandIsWorker(const std::vector<std::string>& args)
{
    try {
        return parseProbesCommandLine(args).worker.has_value();
    } catch (const UsageError&) {
        return false;
    }
}

// Looks at the raw arguments instead of parsing them, so the answer is also there for a command
// line the parser refuses, whose error still has to be printed as JSON.
bool wantsJson(const std::vector<std::string>& args)
{
    for (const std::string& arg : args) {
        // After "--" the parser takes everything as positional, so a later "--json" would be a
        // serial number or file name.
        if (arg == "--")
            return false;
        if (arg == "--json")
            return true;
    }
    return false;
}

// Works in two stages: the loop collects options and positional arguments in any order, then the
// checks below compare them with the command. The first problem found throws UsageError, so a
// returned line holds only combinations that passed the checks for its command.
ProbesCommandLine parseProbesCommandLine(const std::vector<std::string>& args)
{
    ProbesCommandLine line;
    std::vector<std::string> positional;
    bool optionsEnded = false;
    // An index rather than a range loop, because an option may consume the following argument as
    // its value.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" is positional. After "--" so is anything with a leading dash: "info -- -A1"
        // asks for the serial number "-A1".
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // Splits at the first equals sign, so --image=a=b gives the value "a=b". Without one,
        // find() returns npos and substr() takes the whole argument as the name.
        const std::size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        const bool hasValue = equals != std::string::npos;
        // Returns at once without looking at the rest: "--help --bogus" shows the help, while
        // "--bogus --help" fails because the unknown option comes first. The checks after the loop
        // are skipped, so no command is needed.
        if (name == "--help" || name == "-h") {
            line.command = "help";
            return line;
        }
        if (name == "--version") {
            line.command = "version";
            return line;
        }
        // Points at the field to set, or is null for an option that takes a value or isn't known.
        // Repeating one of these three is harmless, as it sets the same flag again.
        bool* flag = name == "--json" ? &line.json : name == "--all" ? &line.all : name == "--force" ? &line.force : nullptr;
        if (flag) {
            if (hasValue)
                throw UsageError("option " + name + " takes no value");
            *flag = true;
        } else if (name == "--image") {
            // Refused rather than overwritten, since with two files named it would be unclear
            // which one gets installed.
            if (line.image)
                throw UsageError("option --image given twice");
            if (!hasValue && i + 1 >= args.size())
                throw UsageError("option --image needs a file name");
            // Both forms are accepted, --image=FILE and --image FILE. In the second the next
            // argument is taken as it stands, even with a leading dash, and ++i keeps the loop
            // from reading it again as an option.
            line.image = hasValue ? arg.substr(equals + 1) : args[++i];
            // Catches "--image=" and a quoted empty argument, both of which pass the test for a
            // missing value.
            if (line.image->empty())
                throw UsageError("option --image needs a file name");
        } else if (name == "--image-sha256" || name == "--image-shown") {
            // Internal, from a coordinator to its workers: --image is the run's private
            // copy, whose digest must be this, of the file the user named.
            if (!hasValue)
                throw UsageError("option " + name + " needs a value");
            (name == "--image-sha256" ? line.imageSha256 : line.imageShown) = arg.substr(equals + 1);
        } else if (name == "--jobs" || name == "--worker") {
            // The two options share the reading of their value, in either form, and part ways
            // after it.
            if (!hasValue && i + 1 >= args.size())
                throw UsageError("option " + name + " needs a value");
            const std::string value = hasValue ? arg.substr(equals + 1) : args[++i];
            if (name == "--worker") {
                if (value.empty())
                    throw UsageError("option --worker needs a device path");
                line.worker = value;
                // Skips the number checks below, which concern --jobs alone.
                continue;
            }
            if (line.jobs)
                throw UsageError("option --jobs given twice");
            // Three digits at most keep std::stoi() within range, so it can't throw here. Leading
            // zeros are fine: "08" gives 8.
            const bool digits = !value.empty() && value.size() <= 3 &&
                                value.find_first_not_of("0123456789") == std::string::npos;
            // Text that isn't a short number becomes 0, so the one range check below refuses "",
            // "two", "-1" and "1000" together with "0" and anything above maxJobs.
            const int jobs = digits ? std::stoi(value) : 0;
            if (jobs < 1 || jobs > maxJobs)
                throw UsageError("option --jobs takes a number from 1 to " + std::to_string(maxJobs) + ", not '" +
                                 printable(value) + "'");
            line.jobs = jobs;
        } else {
            throw UsageError("unknown option " + printable(arg));
        }
    }

    // Reached with no arguments at all and also with options alone, such as a single --json.
    if (positional.empty())
        throw UsageError("missing command");
    line.command = positional[0];
    // Unlike --help, the word is only noticed after all options have been read, so "help --bogus"
    // is still an error. Further words after it are ignored.
    if (line.command == "help") {
        return line;
    }
    if (!isCommand(line.command))
        throw UsageError("unknown command '" + printable(line.command) + "'");
    if (line.command == "trace") {
        // --json is absent from this test because readTraceArguments() refuses it with a message
        // of its own. --image is checked there as well, since it depends on the action.
        if (line.all || line.force || line.jobs || line.worker || line.imageSha256 || line.imageShown)
            throw UsageError("trace takes no option but --image (trace strip)");
        readTraceArguments(line, positional);
        // Returns before the serial number checks, because the further positional arguments of
        // trace are an action and file names.
        return line;
    }
    const bool takesSerial = line.command == "info" || line.command == "install";
    // Here list and watch accept nothing after the command word. For the others the next check
    // allows one more word, so at most two are left.
    if (!takesSerial && positional.size() > 1)
        throw UsageError(line.command + (line.command == "list" ? " takes no arguments" : " takes no serial number"));
    if (positional.size() > 2)
        throw UsageError("too many arguments for " + line.command);
    if (positional.size() == 2) {
        line.serial = positional[1];
        // An empty line.serial means that no probe was named. Without this check, a script passing
        // an unset variable in quotes would get the only attached probe instead of an error.
        if (line.serial.empty())
            throw UsageError("empty serial number");
    }
    // trace has already returned, so its use of --image isn't affected by the checks that follow.
    const bool installs = line.command == "install" || line.command == "watch";
    if (line.all && line.command != "install")
        throw UsageError("--all goes with install only");
    // When list or info gets both options, the message names --force only; the user meets the
    // other one on the next try.
    if ((line.force || line.image) && !installs)
        throw UsageError(line.force ? "--force goes with install and watch only"
                                    : "--image goes with install, watch and trace strip only");
    // The two contradict each other: one asks for every attached probe, the other for a single
    // one.
    if (line.all && !line.serial.empty())
        throw UsageError("install --all takes no serial number");
    // Installing a single probe leaves nothing to share out, so a job count is refused there
    // instead of being ignored.
    if (line.jobs && !(line.all || line.command == "watch"))
        throw UsageError("--jobs goes with install --all and watch only");
    // A worker finds its probe by the device path given with --worker, so a serial number or --all
    // would name a second, possibly different target.
    if (line.worker && (line.command != "install" || line.all || !line.serial.empty()))
        throw UsageError("--worker goes with install of no named probe only");
    // Both options describe the file passed with --image, so they mean nothing without it. Either
    // may come without the other as far as this check goes.
    if ((line.imageSha256 || line.imageShown) && !(line.worker && line.image))
        throw UsageError("--image-sha256 and --image-shown go with --worker and --image only");
    return line;
}
