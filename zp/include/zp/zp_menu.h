// The console menu bar: a tree of menus whose items are addressed by command number, with
// enable, check and text state. There is no window to show it in; it is the record of the items'
// states, built from the menu text lists of the resources (menu lines in list 900, accelerator
// lines in list 960, item texts from the menu strings).
#pragma once

#include "zp/zp_file.h"
#include "zp/zp_types.h"

#include <cstdint>

struct ZPMenu;  // one menu of the tree

// One entry of the accelerator table (at most 100).
struct MenuAccelerator {
    uint8_t flags;  // 1 virtual key, 4 Shift, 8 Control, 16 Alt
    uint8_t key;
    int16_t command;
    char* name;  // display name or null
};

class CMenuBar : public CRoot {
public:
    CMenuBar();
    ~CMenuBar() override;

    virtual bool EnableItem(int32_t command);
    virtual bool DisableItem(int32_t command);
    // True when the item is enabled, and when no menu holds the command.
    virtual bool IsItemEnabled(int32_t command);
    // In the menu that holds the command: mode 2 every item, 0 from the command on, 1 up to it.
    virtual bool EnableItems(int32_t command, int32_t mode);
    virtual bool CheckItem(int32_t command);
    virtual bool UncheckItem(int32_t command);
    // Replaces the text (followed by its shortcut text); negative when the item does not exist.
    virtual int32_t SetItemText(int32_t command, const unsigned char* text);
    // The item's text as a counted string of at most maximum characters; empty when absent.
    virtual void GetItemText(int32_t command, unsigned char* out, int32_t maximum);
    // Greys and unchecks every item of every menu except the last menu (Help).
    virtual void DisableAllItems();

    bool IsItemChecked(int32_t command);
    ZPMenu* Menu() const { return m_menu; }
    int32_t attachCount = 0;

private:
    friend int32_t BuildMenuFromTextInto(CMenuBar*);
    ZPMenu* m_menu = nullptr;
};

// Loads the bar; without a "MenuBar" resource it is built from the text lists. Returns 0.
int32_t LoadMenuBar(CMenuBar* bar);
// Builds the accelerator table and the bar from the text lists.
int32_t BuildMenuFromText(CMenuBar* bar);
// Position of the command's item and the menu holding it (depth first), or -1 and null.
int16_t FindMenuItem(ZPMenu* menu, int32_t command, ZPMenu** outMenu);
// Number of items of a menu, and an item's command, text and submenu.
int32_t MenuItemCount(const ZPMenu* menu);
int32_t MenuItemCommand(const ZPMenu* menu, int32_t position);
const char* MenuItemText(const ZPMenu* menu, int32_t position);
ZPMenu* MenuItemSubmenu(const ZPMenu* menu, int32_t position);
bool MenuItemIsSeparator(const ZPMenu* menu, int32_t position);
// Inserts an item with the text after the existing command (equal commands: renames it).
int32_t InsertMenuItemAfter(CMenuBar* bar, const unsigned char* text, int32_t newCommand, int32_t existingCommand);
const MenuAccelerator* FindAccelerator(int32_t command);
void ClearAccelerators();
int32_t CountAccelerators();
// Appends a tab and the command's shortcut ("Ctrl+S") to a NUL-terminated text.
void AppendShortcutText(int32_t command, char* text, int32_t maximum);
// Colour of a colour item (commands 451 to 459), shifted left by 8 bits.
uint32_t MenuItemColour(int32_t command);
