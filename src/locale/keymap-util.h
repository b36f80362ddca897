#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bus-polkit.h"
#include "bus-call.h"
#include "bus-error.h"
#include "fileio.h"
#include "glib-ptr.h"
#include "locale-variables.h"

// The daemon's one settings record. Each group's values come with the message they were last
// refreshed for and the modification time of the file they were parsed from.
struct Context {
    Context() = default;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context();

    GObjectPtr<GDBusMessage> locale_last_message;
    uint64_t locale_stamp = USEC_INFINITY;
    LocaleValues locale_values;

    GObjectPtr<GDBusMessage> x11_last_message;
    uint64_t x11_stamp = USEC_INFINITY;
    std::optional<std::string> x11_layout;
    std::optional<std::string> x11_model;
    std::optional<std::string> x11_variant;
    std::optional<std::string> x11_options;

    GObjectPtr<GDBusMessage> vc_last_message;
    uint64_t vc_stamp = USEC_INFINITY;
    std::optional<std::string> vc_keymap;
    std::optional<std::string> vc_keymap_toggle;

    AuthRegistryPtr auth_registry;

    // How often each file was parsed; lets tests see that unchanged files are not read again.
    unsigned locale_parses = 0;
    unsigned x11_parses = 0;
    unsigned vc_parses = 0;
};

void context_clear(Context& c);

// The change-tracking step every group reader starts with.
enum class FileState { Current, Missing, Changed };
// Records m as the group's last message; returns Current without looking at the file when m is
// already recorded or the file's time equals stamp, Missing (stamp cleared) when there is no file,
// Changed (stamp updated) when the file must be parsed; negative errno when stat fails. The file's
// path is built (into path) only when the file is looked at: a GetAll asks each group several times.
int tracking_refresh(GObjectPtr<GDBusMessage>& last_message, uint64_t& stamp, GDBusMessage* m,
                     std::string (*path_of)(), std::string& path, FileState& state);
// After a write: the file's new time, or the stamp unchanged when stat fails.
void tracking_record_write(uint64_t& stamp, const std::string& path);
// After a failed read or write: nothing in memory is taken as current any more, so the next read,
// even for the same message, parses the file again and the group shows what is on disk.
void tracking_forget(GObjectPtr<GDBusMessage>& last_message, uint64_t& stamp);
// The outcome r of parsing a file that tracking_refresh() found Changed: a file gone since the stat
// reads as missing (stamp cleared, state Missing, 0); any other failure forgets the group.
int tracking_parsed(GObjectPtr<GDBusMessage>& last_message, uint64_t& stamp, int r, FileState& state);

// The settings files, under the sandbox root.
std::string locale_conf_path();
std::string vconsole_conf_path();
std::string x11_keyboard_conf_path();
// A settings file that cannot be read is the system's trouble, not the caller's: Failed, with
// "Failed to read <what> from <path>: <reason>". Returns r.
int bus_error_read_failed(BusError& error, int r, const char* what, const std::string& path);
// A handler's failed write: logged, and answered with "Failed to set <what>: <reason>". Returns r.
int bus_error_write_failed(BusError& error, int r, const char* what);

// The authorization step every method takes before it changes a group, for the caller of call:
// 0 to go on, 1 when the call waits for polkit (the handler runs again from the top once it
// answered, and returns this 1 to leave the call pending), or a negative errno with error set.
int method_authorize(BusCall& call, Context& c, const char* action, bool interactive, BusError& error);

// The settings groups, each announced as a whole when it changed.
enum class SettingsGroup { Locale, X11, VConsole };
// PropertiesChanged of the group's properties with their current values. The change is on disk by
// then, so a signal that cannot be sent does not undo it.
void emit_group_changed(GDBusConnection* bus, SettingsGroup group);

// Locale group: /etc/locale.conf.
int locale_read_data(Context& c, GDBusMessage* m);
void locale_prune_redundant(LocaleValues& values);
// On success written holds the assignments now in the file, or stays std::nullopt when it was removed.
int locale_write_data(Context& c, std::optional<std::vector<std::string>>& written);

// The service manager, which sets up the consoles and passes the locale on to services.
#define MANAGER_BUS_NAME "org.ondrel.velkor1"
#define MANAGER_OBJECT_PATH "/org/ondrel/velkor1"
#define MANAGER_INTERFACE "org.ondrel.velkor1.Manager"

// Console group: /etc/vconsole.conf. Like every reader and writer of a group, both leave the group
// to be read from the file again when they fail (tracking_forget).
int vconsole_read_data(Context& c, GDBusMessage* m);
int vconsole_write_data(Context& c);
// Makes the service manager set up the consoles again.
int vconsole_reload(GDBusConnection* bus);
int property_get_vconsole(GDBusConnection* bus, const char* path, const char* interface, const char* property,
                          BusReply& reply, void* userdata, BusError& error);

// X11 group: /etc/X11/xorg.conf.d/00-keyboard.conf.
int x11_read_data(Context& c, GDBusMessage* m);
int x11_write_data(Context& c);
// Room for the rest of an Option line within the line length the reader takes.
constexpr size_t X11_VALUE_MAX = LONG_LINE_MAX - 64;
// Whether a value can be written as an Option value and read back as it is.
bool x11_value_is_valid(std::string_view value);
int property_get_xkb(GDBusConnection* bus, const char* path, const char* interface, const char* property,
                     BusReply& reply, void* userdata, BusError& error);

// Mapping files: one row of words per line. Returns 1 with the row's words, 0 at end of file.
int read_next_mapping(const char* file, unsigned n_min, unsigned n_max, FILE* f, unsigned& n,
                      std::vector<std::string>& row);
std::string kbd_model_map_path();
std::string language_fallback_map_path();
// 1 and the LANGUAGE value when the map has a row for lang, 0 when not.
int find_language_fallback(const std::string& lang, std::string& language);

// Console-to-X11 conversion through the keyboard model map. 1: X11 fields changed, 0: not.
int vconsole_convert_to_x11(Context& c);
// Refreshes the X11 group for call, converts, and writes and announces the X11 file when it changed.
int vconsole_convert_to_x11_and_emit(Context& c, BusCall& call);

// X11-to-console conversion: converted keymap files first, else the best-scoring model map row.
// 1 and the keymap name when xkb/<layout>[-<variant>].map[.gz] exists in a keymap directory, 0 when not.
int find_converted_keymap(const std::string& layout, const std::optional<std::string>& variant,
                          std::string& keymap);
// 1 and the best row's keymap, 0 and std::nullopt when no row matches.
int find_legacy_keymap(Context& c, std::optional<std::string>& keymap);
// 1: console fields changed, 0: not.
int x11_convert_to_vconsole(Context& c);
// Refreshes the console group for call, converts, writes, announces and reloads when it changed.
int x11_convert_to_vconsole_and_emit(Context& c, BusCall& call);

// Locale generation through /etc/locale.gen and /usr/bin/locale-gen.
bool locale_gen_check_available();
int locale_gen_process_locale(const LocaleValues& values, BusError& error);
int locale_gen_enable_entry(const std::string& locale);
int locale_gen_locale_supported(const std::string& entry);
int locale_gen_execute();
