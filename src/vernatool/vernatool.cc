// SPDX-License-Identifier: LGPL-2.1-or-later
// vernatool: reads and changes the system locale and keyboard settings through velkor-vernad.

#include <getopt.h>

#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "bus-error.h"
#include "config.h"
#include "glib-ptr.h"
#include "tool-settings.h"
#include "vernatool.h"

namespace {

// Printed with fputs, which adds no newline, so the text carries its own.
constexpr const char* HELP_HINT = "Try 'vernatool --help' for more information.\n";

// Under --json every failure is also one object on stdout, for scripts that read only stdout.
bool json_errors = false;

// The format puts no quotes around %s, so json_quote has to supply them along with the escaping.
// The flush pushes the object out at once, even when stdout is a pipe and fully buffered.
void print_json_error(const char* name, const char* message) {
    printf("{\"error\": {\"name\": %s, \"message\": %s}}\n", json_quote(name).c_str(),
           json_quote(message).c_str());
    fflush(stdout);
}

// Formats once and uses the text twice, since a va_list cannot be walked a second time without
// va_copy. The caller that ran va_start still owes the va_end.
void report(const char* name, const char* format, va_list ap) {
    GCharPtr message{g_strdup_vprintf(format, ap)};
    fprintf(stderr, "vernatool: %s\n", message.get());
    if (json_errors)
        print_json_error(name, message.get());
}

// The argument counts leave out the command word and include both ends. main checks them before
// calling run, so a command may rely on having at least min_args arguments.
struct CommandEntry {
    const char* name;
    size_t min_args;
    size_t max_args;
    ToolCommand run;
};

// main looks the command word up here. A new command also needs its line in print_help, and a
// place in takes_json if it is to accept --json. SIZE_MAX means no upper limit.
constexpr CommandEntry commands[] = {
    {"status", 0, 0, command_status},
    {"set-locale", 1, SIZE_MAX, command_set_locale},
    {"set-keymap", 1, 2, command_set_keymap},
    {"set-x11-keymap", 1, 4, command_set_x11_keymap},
    {"list-locales", 0, 0, command_list_locales},
    {"list-keymaps", 0, 0, command_list_keymaps},
    {"list-x11-keymap-models", 0, 0, command_list_x11_models},
    {"list-x11-keymap-layouts", 0, 0, command_list_x11_layouts},
    {"list-x11-keymap-variants", 0, 1, command_list_x11_variants},
    {"list-x11-keymap-options", 0, 0, command_list_x11_options},
};

void print_help() {
    // The help text is itself the format string, so a literal percent sign in it would have to be
    // doubled.
    printf(
        "vernatool [OPTIONS...] COMMAND ...\n"
        "\n"
        "Query or change the system locale and keyboard settings.\n"
        "\n"
        "Commands:\n"
        "  status                   Show the current settings (the default)\n"
        "  set-locale LOCALE...     Set the system locale: a name for LANG, or VARIABLE=LOCALE...\n"
        "  set-keymap MAP [TOGGLE]  Set the console keymap (and the X11 keyboard to match)\n"
        "  set-x11-keymap LAYOUT [MODEL [VARIANT [OPTIONS]]]\n"
        "                           Set the X11 keyboard (and the console keymap to match)\n"
        "  list-locales             List the installed locales\n"
        "  list-keymaps             List the installed console keymaps\n"
        "  list-x11-keymap-models   List the X11 keyboard models\n"
        "  list-x11-keymap-layouts  List the X11 keyboard layouts\n"
        "  list-x11-keymap-variants [LAYOUT]\n"
        "                           List the X11 keyboard variants (of one layout)\n"
        "  list-x11-keymap-options  List the X11 keyboard options\n"
        "\n"
        "Options:\n"
        "  -h --help                Show this help\n"
        "     --version             Show the version\n"
        "     --no-ask-password     Do not ask for a password to authorize a change\n"
        "     --no-convert          Do not derive the other keyboard setting from the one set\n"
        "     --json                Print status, what a set command changed, or why it failed, as JSON\n"
        "  -q --quiet               Do not report what a set command changed\n"
        "     --no-pager            Do not pipe lists into a pager\n"
        "\n"
        "See vernatool(1) for details.\n");
}

// Values for options without a short form. They start above any character code, so they cannot
// collide with 'h', 'q' or the '?' that getopt_long returns for a bad option.
enum {
    ARG_VERSION = 0x100,
    ARG_NO_ASK_PASSWORD,
    ARG_NO_CONVERT,
    ARG_JSON,
    ARG_NO_PAGER,
};

// What --help and --version print must arrive, or the status says it did not.
int finish_stdout(const char* what) {
    // fflush reports what fails now, ferror a write that failed earlier and left nothing to flush.
    // EIO stands in when errno is 0, which strerror would word as success.
    if (fflush(stdout) != 0 || ferror(stdout))
        return tool_fail("Failed to write the %s: %s", what, strerror(errno ? errno : EIO));
    return EXIT_SUCCESS;
}

// -1: go on with the command; otherwise the exit status (a usage error already reported).
int parse_argv(int argc, char* argv[], ToolOptions& options) {
    static const option long_options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, ARG_VERSION},
        {"no-ask-password", no_argument, nullptr, ARG_NO_ASK_PASSWORD},
        {"no-convert", no_argument, nullptr, ARG_NO_CONVERT},
        {"json", no_argument, nullptr, ARG_JSON},
        {"quiet", no_argument, nullptr, 'q'},
        {"no-pager", no_argument, nullptr, ARG_NO_PAGER},
        {},
    };
    // getopt words its own messages ("is ambiguous", "doesn't allow an argument") after argv[0];
    // our hint follows them.
    argv[0] = const_cast<char*>("vernatool");
    opterr = 1;
    int c;
    bool bad_option = false;
    // Without a leading '+' in the short options, GNU getopt moves options ahead of the other
    // words, so "set-keymap us --no-convert" works too. The loop goes on after a bad option to
    // find a later --json.
    while ((c = getopt_long(argc, argv, "hq", long_options, nullptr)) >= 0) {
        // After a bad option only --json still counts: it says how to report the error.
        if (bad_option && c != ARG_JSON)
            continue;
        // Help and version return at once, so order matters: "--help --bogus" prints the help and
        // succeeds, while "--bogus --help" is a usage error.
        switch (c) {
            case 'h':
                print_help();
                return finish_stdout("help");
            case ARG_VERSION:
                printf("vernatool %s\n", PACKAGE_VERSION);
                return finish_stdout("version");
            case ARG_NO_ASK_PASSWORD:
                options.ask_password = false;
                break;
            case ARG_NO_CONVERT:
                options.convert = false;
                break;
            case ARG_JSON:
                options.json = true;
                break;
            case 'q':
                options.quiet = true;
                break;
            case ARG_NO_PAGER:
                options.pager = false;
                break;
            default:
                bad_option = true;
                opterr = 0;  // one complaint is enough
        }
    }
    if (!bad_option)
        return -1;
    // getopt said what was wrong on stderr, in its own words.
    json_errors = options.json;
    // Calls print_json_error directly because report would put a second complaint on stderr.
    // getopt's own wording is not available here, hence the general message.
    if (json_errors)
        print_json_error(TOOL_ERROR_USAGE, "invalid option; 'vernatool --help' lists the options");
    fputs(HELP_HINT, stderr);
    return EXIT_USAGE;
}

// Tells commands apart by function pointer. The list commands are absent, so main refuses --json
// for them.
bool takes_json(ToolCommand run) {
    return run == command_status || run == command_set_locale || run == command_set_keymap ||
           run == command_set_x11_keymap;
}

}  // namespace

// The name appears only in the JSON object; stderr gets the message alone.
int tool_fail_as(const char* name, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    report(name, format, ap);
    va_end(ap);
    return EXIT_FAILURE;
}

// Variadic arguments cannot be handed on to tool_fail_as, so this goes to report with its own
// va_list.
int tool_fail(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    report(BUS_ERROR_FAILED, format, ap);
    va_end(ap);
    return EXIT_FAILURE;
}

// The hint goes to stderr only, so stdout still holds a single JSON object.
int usage_error(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    report(TOOL_ERROR_USAGE, format, ap);
    va_end(ap);
    fputs(HELP_HINT, stderr);
    return EXIT_USAGE;
}

int main(int argc, char* argv[]) {
    // Only for the character set of what we print; messages stay untranslated.
    setlocale(LC_CTYPE, "");
    ToolOptions options;
    int r = parse_argv(argc, argv, options);
    // Help and version return EXIT_SUCCESS, which is 0, so only -1 may fall through to the
    // command.
    if (r >= 0)
        return r;
    // Has to come before the first usage_error below, or that failure would be missing from stdout
    // under --json.
    json_errors = options.json;

    std::string_view name = optind < argc ? argv[optind] : "status";
    const CommandEntry* command = nullptr;
    for (const CommandEntry& c : commands)
        if (name == c.name)
            command = &c;
    // Without a command word the name is "status", which the table holds, so argv[optind] is a
    // real argument whenever this is reached.
    if (!command)
        return usage_error("unknown command \"%s\"", argv[optind]);

    std::vector<std::string> args;
    // With no command word optind equals argc, the loop does not run, and status gets the empty
    // list it requires.
    for (int i = optind + 1; i < argc; i++)
        args.emplace_back(argv[i]);
    if (args.size() < command->min_args)
        return usage_error("missing argument for %s", command->name);
    // For example, set-keymap takes one or two arguments: none fails the check above, three fail
    // here.
    if (args.size() > command->max_args)
        return usage_error("too many arguments for %s", command->name);
    // json_errors is already set, so this refusal is itself printed as JSON too.
    if (options.json && !takes_json(command->run))
        return usage_error("--json goes only with status and the set commands");
    return command->run(args, options);
}
