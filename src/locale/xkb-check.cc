// SPDX-License-Identifier: LGPL-2.1-or-later
#include "xkb-check.h"

#include <dlfcn.h>
#include <xkbcommon/xkbcommon.h>

#include <cerrno>
#include <memory>
#include <new>
#include <string>

#include "fileio.h"
#include "glib-ptr.h"
#include "log.h"

namespace {

using DlHandle = std::unique_ptr<void, Deleter<dlclose>>;

// Every message of the library is ours at debug level, whatever level the library gives it.
void log_xkb(struct xkb_context*, enum xkb_log_level, const char* format, va_list args) noexcept {
    if (log_get_max_level() < LOG_DEBUG)
        return;
    try {
        std::string f = std::string{"libxkbcommon: "} + format;
        // The library ends its lines itself; each record gets its line end from the logger.
        if (f.ends_with('\n'))
            f.pop_back();
        log_internalv(LOG_DEBUG, 0, SourceLocation::current(), f.c_str(), args);
    } catch (const std::bad_alloc&) {
        // Called from C: nothing may be thrown through the library.
    }
}

// Where xkb-data installs the rules and the keymap components.
constexpr const char* XKB_SYSTEM_DIRECTORY = "/usr/share/X11/xkb";

template <typename F>
bool lookup(void* dl, const char* name, F& f) {
    f = reinterpret_cast<F>(dlvsym(dl, name, "V_0.5.0"));
    return f != nullptr;
}

}  // namespace

// libxkbcommon ignores a model, variant or option it does not know, and the file would keep it.
bool x11_names_find_unknown(const std::optional<std::string>& model, const std::optional<std::string>& layout,
                            const std::optional<std::string>& variant,
                            const std::optional<std::string>& options, XkbUnknownName& unknown) {
    XkbRules rules;
    std::string failed;
    int r = xkb_rules_read(rules, failed);
    if (r < 0) {
        log_debug_errno(r, "Cannot read %s, leaving X11 names to the compile check: %s", failed.c_str(),
                        file_error_text(r));
        return false;
    }
    // Without the rarer names, rare but valid ones would be refused.
    if (!rules.has_extras) {
        log_debug("No %s, leaving X11 names to the compile check.", xkb_rules_extras_path().c_str());
        return false;
    }
    return xkb_rules_find_unknown(rules, layout.value_or(""), model.value_or(""), variant.value_or(""),
                                  options.value_or(""), unknown);
}

// The header gives the types only. The library is never linked and is loaded for one check at a
// time: a daemon that only serves properties never maps it, and a missing one only makes keyboard
// changes unsupported.
int verify_x11_keymap(const std::optional<std::string>& model, const std::optional<std::string>& layout,
                      const std::optional<std::string>& variant, const std::optional<std::string>& options) {
    DlHandle dl{dlopen("libxkbcommon.so.0", RTLD_LAZY)};
    if (!dl)
        return -EOPNOTSUPP;

    decltype(&xkb_context_new) context_new;
    decltype(&xkb_context_unref) context_unref;
    decltype(&xkb_context_set_log_fn) context_set_log_fn;
    decltype(&xkb_keymap_new_from_names) keymap_new_from_names;
    decltype(&xkb_keymap_unref) keymap_unref;
    decltype(&xkb_context_include_path_append) include_path_append;
    if (!lookup(dl.get(), "xkb_context_new", context_new) ||
        !lookup(dl.get(), "xkb_context_unref", context_unref) ||
        !lookup(dl.get(), "xkb_context_set_log_fn", context_set_log_fn) ||
        !lookup(dl.get(), "xkb_keymap_new_from_names", keymap_new_from_names) ||
        !lookup(dl.get(), "xkb_keymap_unref", keymap_unref) ||
        !lookup(dl.get(), "xkb_context_include_path_append", include_path_append))
        return -EOPNOTSUPP;

    // The default include paths come from the environment and the home directory ($XKB_CONFIG_ROOT,
    // $XDG_CONFIG_HOME, $HOME): files that whoever started us may have written. Only the system's XKB
    // data counts. Declared after dl, so both are released before the library goes.
    constexpr auto flags =
        static_cast<xkb_context_flags>(XKB_CONTEXT_NO_ENVIRONMENT_NAMES | XKB_CONTEXT_NO_DEFAULT_INCLUDES);
    std::unique_ptr<xkb_context, decltype(context_unref)> context{context_new(flags), context_unref};
    if (!context)
        return -ENOMEM;
    context_set_log_fn(context.get(), log_xkb);
    // Without that directory nothing compiles, which the compile below reports.
    (void)include_path_append(context.get(), XKB_SYSTEM_DIRECTORY);

    auto name = [](const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; };
    const xkb_rule_names names = {
        .rules = nullptr,
        .model = name(model),
        .layout = name(layout),
        .variant = name(variant),
        .options = name(options),
    };
    std::unique_ptr<xkb_keymap, decltype(keymap_unref)> keymap{
        keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS), keymap_unref};
    return keymap ? 0 : -EINVAL;
}

int verify_x11_keymap_for_message(KeymapCheck& check, GDBusMessage* m,
                                  const std::optional<std::string>& model,
                                  const std::optional<std::string>& layout,
                                  const std::optional<std::string>& variant,
                                  const std::optional<std::string>& options) {
    if (m && m == check.message.get())
        return check.result;
    check.compiles++;
    check.result = verify_x11_keymap(model, layout, variant, options);
    check.message = m ? ref_object(m) : GObjectPtr<GDBusMessage>{};
    return check.result;
}
