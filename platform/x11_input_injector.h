#pragma once
// Input through the XTest extension, on a connection of the injector's own
// (opened on first use, so on the thread that uses it). With a record folder
// the injector keeps its record of held and lent keys there (see
// held_input_record.h) and, when it connects, first lets go of what killed
// injectors left.

#include "platform/held_input_record.h"
#include "platform/input_injector.h"
#include "platform/x11_connection.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kolvo::platform {

// The X keysym of a key code (0: no key).
unsigned long keysymForKeyCode(int keyCode);

// Lets go of what the records in folder of ended processes say they held or
// lent on the connection's display.
bool releaseLeftoverInputOn(X11Connection &connection, const std::string &folder);

class X11InputInjector final : public InputInjector
{
public:
    explicit X11InputInjector(std::string displayName, std::string recordFolder = {});
    ~X11InputInjector() override;

    bool isButtonDown(MouseButton button) override;
    void postMouse(MouseEventType type, QPoint pos, MouseButton button, int clickCount,
                   std::uint32_t flags) override;
    void postKey(int keyCode, bool down, std::uint32_t flags) override;
    void postText(char16_t unit, bool down) override;
    void postWheel(int notches) override;
    double doubleClickInterval() override;
    void releaseAll() override;

    // False once the display is gone (or never came): posts do nothing.
    bool isConnected();

private:
    enum ModifierClass { kShiftClass, kControlClass, kAltClass, kSuperClass, kClassCount, kNoClass = -1 };

    bool connect();
    void flush();
    unsigned keycodeForKey(unsigned long keysym);
    unsigned lockFreeKeycode(unsigned long keysym) const;
    unsigned borrowSpareKeycode(unsigned long keysym);
    // Searches the first columns of the keymap as read at connect (Shift is
    // the second), leaving out what this injector lent.
    bool findInKeymap(unsigned long keysym, unsigned &keycode, bool &shifted, int columns = 2) const;
    ModifierClass classOfKeycode(unsigned keycode) const;
    void syncModifiers(std::uint32_t flags, ModifierClass skip);
    void key(unsigned keycode, bool down);
    void button(unsigned number, bool down);
    void moveTo(QPoint pos);
    void saveRecord();

    std::string fDisplayName;
    std::unique_ptr<X11Connection> fConnection;
    bool fTriedConnect = false;
    std::string fRecordFolder;
    std::unique_ptr<HeldInputFile> fRecord;
    bool fRecordStale = false; // released since the last save

    int fMinKeycode = 0;
    int fSymsPerKeycode = 0;
    std::vector<unsigned long> fKeymap;        // as read at connect, with our own changes
    std::vector<unsigned> fSpareKeycodes;      // without any keysym at connect
    std::map<unsigned, unsigned long> fBorrowed; // spare keycode -> keysym put on it
    std::size_t fNextSpare = 0;
    unsigned fModifierKeys[kClassCount][2] = {};

    std::set<unsigned> fHeldKeys;
    std::map<int, unsigned> fKeyPresses; // key code -> keycode its press went to
    std::set<unsigned> fHeldButtons;
    char16_t fPendingHighSurrogate = 0;
    std::map<char16_t, unsigned> fTextKeys; // unit -> keycode pressed for it
};

} // namespace kolvo::platform
