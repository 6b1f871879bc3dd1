#include "controller/hotkey.h"

#include <QGuiApplication>
#include <QLoggingCategory>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace tamsel {

namespace {

Q_LOGGING_CATEGORY(lcHotkey, "tamsel.hotkey", QtFatalMsg) // off unless a logging rule turns it on

struct Free {
    void operator()(void* p) const { std::free(p); }
};
template <typename T> using Reply = std::unique_ptr<T, Free>;

constexpr xcb_keysym_t numLockKeysym = 0xff7f;

xcb_connection_t* xConnection() {
    if (auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr)
        return x11->connection();
    return nullptr;
}

xcb_window_t rootOf(xcb_connection_t* c) {
    return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
}

// The keysym a Qt key stands for: Latin-1 keys are their own lower-case keysyms, F1…F12 and a few
// others have their own codes.
xcb_keysym_t keysymOf(Qt::Key key) {
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return xcb_keysym_t('a' + (key - Qt::Key_A));
    if (key >= Qt::Key_Space && key <= Qt::Key_AsciiTilde)
        return xcb_keysym_t(key);
    if (key >= Qt::Key_F1 && key <= Qt::Key_F12)
        return xcb_keysym_t(0xffbe + (key - Qt::Key_F1));
    switch (key) {
    case Qt::Key_Escape:
        return 0xff1b;
    case Qt::Key_Return:
        return 0xff0d;
    case Qt::Key_Tab:
        return 0xff09;
    default:
        return 0;
    }
}

// The keycodes that produce `keysym`, and the modifier bit of NumLock (0 when it has none).
struct Keyboard {
    xcb_keycode_t keycode = 0;
    uint16_t numLock = 0;
};

Keyboard lookUp(xcb_connection_t* c, xcb_keysym_t keysym) {
    Keyboard found;
    const xcb_setup_t* setup = xcb_get_setup(c);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    Reply<xcb_get_keyboard_mapping_reply_t> mapping(xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, uint8_t(count)), nullptr));
    if (!mapping)
        return found;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping.get());
    const int perCode = mapping->keysyms_per_keycode;
    xcb_keycode_t numLockCode = 0;
    for (int i = 0; i < count; ++i) {
        for (int j = 0; j < perCode; ++j) {
            const xcb_keysym_t sym = syms[i * perCode + j];
            if (sym == keysym && !found.keycode)
                found.keycode = xcb_keycode_t(setup->min_keycode + i);
            if (sym == numLockKeysym && !numLockCode)
                numLockCode = xcb_keycode_t(setup->min_keycode + i);
        }
    }
    if (!numLockCode)
        return found;
    Reply<xcb_get_modifier_mapping_reply_t> modifiers(
        xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr));
    if (!modifiers)
        return found;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(modifiers.get());
    const int perModifier = modifiers->keycodes_per_modifier;
    for (int modifier = 0; modifier < 8; ++modifier)
        for (int k = 0; k < perModifier; ++k)
            if (codes[modifier * perModifier + k] == numLockCode)
                found.numLock = uint16_t(1u << modifier);
    return found;
}

} // namespace

Hotkey::Hotkey(QKeyCombination shortcut, std::function<void()> action)
    : m_action(std::move(action)) {
    xcb_connection_t* c = xConnection();
    if (!c)
        return;
    const Keyboard keyboard = lookUp(c, keysymOf(shortcut.key()));
    if (!keyboard.keycode) {
        qCWarning(lcHotkey) << "no key for" << shortcut.key();
        return;
    }
    m_keycode = keyboard.keycode;
    const Qt::KeyboardModifiers mods = shortcut.keyboardModifiers();
    if (mods & Qt::ShiftModifier)
        m_modifiers |= XCB_MOD_MASK_SHIFT;
    if (mods & Qt::ControlModifier)
        m_modifiers |= XCB_MOD_MASK_CONTROL;
    if (mods & Qt::AltModifier)
        m_modifiers |= XCB_MOD_MASK_1;
    if (mods & Qt::MetaModifier)
        m_modifiers |= XCB_MOD_MASK_4;
    m_locks = uint16_t(XCB_MOD_MASK_LOCK | keyboard.numLock);

    // The grab, once for each state of the locks. The server refuses all of them with BadAccess
    // when another client holds the shortcut: then nothing is ours and nothing is held.
    const xcb_window_t root = rootOf(c);
    std::vector<uint16_t> lockStates{0, XCB_MOD_MASK_LOCK};
    if (keyboard.numLock)
        lockStates.insert(lockStates.end(),
                          {keyboard.numLock, uint16_t(XCB_MOD_MASK_LOCK | keyboard.numLock)});
    std::vector<std::pair<uint16_t, xcb_void_cookie_t>> requests;
    for (const uint16_t locks : lockStates) {
        const uint16_t mask = uint16_t(m_modifiers | locks);
        requests.emplace_back(mask, xcb_grab_key_checked(c, 1, root, mask, m_keycode, XCB_GRAB_MODE_ASYNC,
                                                         XCB_GRAB_MODE_ASYNC));
    }
    bool refused = false;
    for (auto& [mask, cookie] : requests) {
        if (Reply<xcb_generic_error_t> error{xcb_request_check(c, cookie)})
            refused = true;
        else
            m_grabbed.push_back(mask);
    }
    if (refused) {
        // Partly granted is not granted: give back what we got, so the owner keeps it whole.
        for (const uint16_t mask : m_grabbed)
            xcb_ungrab_key(c, m_keycode, root, mask);
        xcb_flush(c);
        m_grabbed.clear();
        return;
    }
    QCoreApplication::instance()->installNativeEventFilter(this);
}

Hotkey::~Hotkey() {
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
    xcb_connection_t* c = xConnection();
    if (!c || m_grabbed.empty())
        return;
    const xcb_window_t root = rootOf(c);
    for (const uint16_t mask : m_grabbed)
        xcb_ungrab_key(c, m_keycode, root, mask);
    xcb_flush(c);
}

bool Hotkey::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t" || m_grabbed.empty())
        return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    const uint8_t type = event->response_type & ~0x80;
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE)
        return false;
    auto* press = reinterpret_cast<xcb_key_press_event_t*>(event);
    if (press->detail != m_keycode)
        return false;
    // The grab reports to the root, but with owner events: once our press started it, the
    // release comes to whichever of our windows has the focus. Missing it would leave the key
    // held for good and every later press taken for a repeat.
    if (type == XCB_KEY_RELEASE) {
        m_down = false;
        return false;
    }
    if (press->event != press->root)
        return false;
    const uint16_t relevant =
        uint16_t(XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4);
    if ((press->state & relevant & ~m_locks) != m_modifiers)
        return false;
    // A held key repeats its presses (Qt asks for detectable auto-repeat: no releases between):
    // one action per press.
    if (m_down)
        return true;
    m_down = true;
    // Another hot key's action may drop this one: keep the action alive while it runs.
    const std::function<void()> action = m_action;
    if (action)
        action();
    return true;
}

} // namespace tamsel
