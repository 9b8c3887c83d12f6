#pragma once
// The UI handle through which the driver, the failure exit and the flash writer reach the display and
// the screens. It has no data: the display, the layers and the form are process-wide.
//
// The upgrader draws from more than one thread (the countdown thread and the key wait of the failure
// exit), and the form and layers underneath take no lock. So every method holds one process-wide lock
// for its whole run; a method never calls another public method, since the lock is not recursive.

#include <cstddef>

inline constexpr char BASICUI_NAME[] = "basicUI";
inline constexpr char BASICUI_VERSION[] = "2.0.0.11";

class BasicUI {
public:
    BasicUI() = default;
    ~BasicUI() = default;
    BasicUI(const BasicUI &) = delete;
    BasicUI &operator=(const BasicUI &) = delete;

    // Opens the display and loads pictures, language table and fonts. Always returns 0: a display that
    // does not open is logged, and later screens then draw nowhere.
    int Init();
    void Deinit();
    // Logs the library's banner with its name, version and build date and time.
    void PrintVersion();
    // The translation of text (the text itself without one); null for null.
    const char *GetText(const char *text);

    // The progress bar at percent (clamped to 0..100). Returns 0.
    int ShowUpgradingProgress(int percent);
    // One centred line; null draws nothing.
    void ShowMessage(const char *text);
    // "Upgrade Status" with "text:code" (the text alone for code 0) and a Reboot button.
    void ShowUpgradingFailedInfo(const char *text, int code);
    // "Upgrade Status" with the code, the autoprovision lines and the seconds left.
    void ShowUpgradingAutop2FailedInfoWithID(int code, int seconds);
    void ShowUpgradingExtFailed();
    void ShowUpgradingExtInfo(int count);
    void ShowUpgradedExtInfo(int count);
    // Up to five centred lines (the first the title), no buttons. Logs and draws nothing without texts
    // or with a count of 0 or less.
    void ShowInfo(const char *const *texts, int count);
    // The user/password form; keeps the calling thread until confirm (1) or cancel (2); -1 for a null
    // buffer. The buffers are filled as strncpy does.
    int OpenUserSetting(char *user, size_t user_len, char *password, size_t password_len);
    // The last key pressed and not yet taken, or 0; starts the key reader on the first call.
    int GetKey();
};
