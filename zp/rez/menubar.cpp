// The console menu bar as an in-memory menu tree built from the menu text lists.
#include "zp/zp_menu.h"
#include "zp/zp_hex.h"

#include "zp/zp_format.h"
#include "zp/zp_resource.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// One row of a menu. submenu is an owning raw pointer that DestroyMenu frees, while copying the
// struct copies just the pointer; two rows in the tree must therefore not hold the same submenu.
struct ZPMenuItem {
    int32_t command = 0;
    std::string text;
    bool separator = false;
    bool greyed = false;
    bool checked = false;
    ZPMenu* submenu = nullptr;
};

struct ZPMenu {
    std::vector<ZPMenuItem> items;
};

namespace {

constexpr int kMaxAccelerators = 100;
constexpr int kMaxLevels = 10;
// Filled from index 0. Entries below g_accelCount are valid and own their malloc'ed name, which is
// null when the key itself is to be shown.
MenuAccelerator g_accels[kMaxAccelerators];
int g_accelCount = 0;
uint32_t g_colours[9];

void DestroyMenu(ZPMenu* m) {
    if (!m) return;
    for (auto& it : m->items) DestroyMenu(it.submenu);
    delete m;
}

// Depth-first search for the first row with this command. Separators and rows that open a submenu
// never match, though the submenus are searched. When a command occurs twice, as after a 'D' copy,
// the earlier row is found. outMenu and outPos are written on a match only, and the returned
// pointer goes stale when that menu's vector grows.
ZPMenuItem* FindItem(ZPMenu* menu, int32_t command, ZPMenu** outMenu = nullptr, int* outPos = nullptr) {
    if (!menu) return nullptr;
    for (size_t i = 0; i < menu->items.size(); i++) {
        ZPMenuItem& it = menu->items[i];
        if (!it.separator && !it.submenu && it.command == command) {
            if (outMenu) *outMenu = menu;
            if (outPos) *outPos = int(i);
            return &it;
        }
        if (it.submenu)
            if (ZPMenuItem* f = FindItem(it.submenu, command, outMenu, outPos)) return f;
    }
    return nullptr;
}

// Reads a decimal number at *p; false when there is none.
bool ParseNumber(const char*& p, int32_t* out) {
    if (*p < '0' || *p > '9') return false;
    int64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (*p++ - '0');
        // Clamping after each digit keeps v * 10 well inside 64 bits, so 5000000000 yields
        // 0x7FFFFFFF and p still moves past all its digits.
        if (v > 0x7FFFFFFF) v = 0x7FFFFFFF;
    }
    *out = int32_t(v);
    return true;
}

// Takes exactly the given number of digits, high digit first: "1b" gives 0x1B. On a bad digit both
// p and out's target stay as they were.
bool ParseHex(const char*& p, int digits, uint32_t* out) {
    uint32_t v = 0;
    for (int i = 0; i < digits; i++) {
        int d = ZPHexDigitValue(p[i]);
        if (d < 0) return false;
        v = (v << 4) | uint32_t(d);
    }
    p += digits;
    *out = v;
    return true;
}

// A quoted name: "..." with backslash escapes, at most 255 characters.
std::string ParseQuoted(const char*& p) {
    std::string s;
    if (*p != '"') return s;
    p++;
    while (*p && *p != '"') {
        if (*p == '\\' && p[1]) p++;
        if (s.size() < 255) s += *p;
        p++;
    }
    if (*p == '"') p++;
    return s;
}

bool ReadListLine(int16_t list, int32_t index, char* out) {
    return GetListCStringCP(out, list, index, 255, kCPUTF8);
}

// Line format: a command number, then options. In "451 w0873" the 'w' takes two hex digits of
// flags (8) and two of key (0x73, 's'). Several 'w' options add several entries, of which
// FindAccelerator returns the first. An error ends the line but keeps the entries added before it.
void ParseAcceleratorLine(const char* line) {
    const char* p = line;
    int32_t command;
    if (!ParseNumber(p, &command)) {
        ZPPrintf("Could not parse command %s\n", line);
        return;
    }
    while (*p && g_accelCount < kMaxAccelerators) {
        char c = *p;
        if (c == ' ' || c == '\t') {
            p++;
        } else if (c == 'w') {
            p++;
            uint32_t flags, key;
            if (!ParseHex(p, 2, &flags) || !ParseHex(p, 2, &key)) {
                ZPPrintf("Could not parse 4 hex digits %s\n", line);
                return;
            }
            MenuAccelerator& a = g_accels[g_accelCount++];
            a.flags = uint8_t(flags);
            a.key = uint8_t(key);
            a.command = int16_t(command);
            a.name = nullptr;
            if (*p == '"') {
                std::string name = ParseQuoted(p);
                a.name = static_cast<char*>(malloc(name.size() + 1));
                if (a.name) memcpy(a.name, name.c_str(), name.size() + 1);
            }
        } else if (c == 'm' || c == 'u') {
            // These options are stepped over, up to four characters and an optional quoted name,
            // so that a later 'w' on the line is still reached.
            p++;
            for (int i = 0; i < 4 && *p; i++) p++;
            if (*p == '"') ParseQuoted(p);
        } else {
            ZPPrintf("unrecognized Option in accel parser remainder skipped %s char:%c\n", line, c);
            return;
        }
    }
}

// State of one build. stack[level] is the menu that new rows go to; the extra slot is there
// because level 0 is the bar itself.
struct Builder {
    ZPMenu* stack[kMaxLevels + 1];
    int level = 0;
    CMenuBar* bar;
};

void BuildFromList(Builder& b, int16_t list);

ZPMenu* FindMenuOf(ZPMenu* root, int32_t command) {
    ZPMenu* m = nullptr;
    FindItem(root, command, &m);
    return m;
}

// Turns one line into one row of the menu at stack[level]. Lines that don't start with a digit,
// '-' or 'w' are ignored. A bad option ends only the option loop: the row is still added with what
// was read before it.
void ParseMenuLine(Builder& b, const char* line) {
    const char* p = line;
    if (!((*p >= '0' && *p <= '9') || *p == '-' || *p == 'w')) return;
    if (*p == 'w') p++;
    bool separator = false;
    int32_t command = 0;
    if (*p == '-') {
        separator = true;
        p++;
    } else if (!ParseNumber(p, &command)) {
        ZPPrintf("Could not parse command %s\n", line);
        return;
    }
    int32_t subList = 0, copyList = 0;
    uint32_t colour = 0;
    while (*p) {
        char c = *p;
        if (c == ' ' || c == '\t') {
            p++;
            continue;
        }
        if (c < 'C' || c > 'u') {
            ZPPrintf("unrecognized Option in menu parser remainder skipped %s char:%c\n", line, c);
            break;
        }
        p++;
        int32_t n;
        if (c == 'C') {
            if (!ParseHex(p, 6, &colour)) {
                ZPPrintf("Could not parse 6 hex digits %s\n", line);
                break;
            }
        } else if (c == 'T' || c == 'D' || c == 'J') {
            if (!ParseNumber(p, &n)) {
                ZPPrintf("Could not parse command %s\n", line);
                break;
            }
            // 'T' names a list to build as the submenu, 'D' a list that points to a menu to copy,
            // and 'T' wins if both are given. The number after 'J' is read and dropped.
            if (c == 'T') subList = n;
            if (c == 'D') copyList = n;
        } else if (strchr("bceiosu", c)) {
            // flag letters: read, not used
        } else {
            ZPPrintf("unrecognized Option in menu parser remainder skipped %s char:%c\n", line, c);
            break;
        }
    }
    ZPMenuItem item;
    item.command = separator ? 0 : command;
    item.separator = separator;
    if (separator) {
        item.text = "-";
    } else {
        unsigned char t[256];
        if (GetMenuString(t, 255, command, 0, false, 'w')) {
            item.text.assign(reinterpret_cast<char*>(t + 1), t[0]);
        } else {
            item.text = " ";
            if (command <= 1000) ZPPrintf("Cannot get MenuItem Cmd=%d\n", command);
        }
    }
    if (b.level > kMaxLevels) {
        ZPPrintf("BuildAppendNewItem Fails\n");
        return;
    }
    ZPMenu* current = b.stack[b.level];
    if ((subList || copyList) && !separator) {
        // Levels run from 0 to 10. This check also ends the recursion when a list names itself.
        if (b.level >= kMaxLevels) {
            ZPPrintf("BuildAppendNewItem Fails\n");
            return;
        }
        ZPMenu* sub = new ZPMenu;
        item.submenu = sub;
        // The row goes into the tree before its submenu is filled, and the tree then owns sub. The
        // vector holds a copy of item, but both point to the same ZPMenu, so later additions to
        // sub show up in the tree.
        current->items.push_back(item);
        if (subList) {
            b.stack[++b.level] = sub;
            BuildFromList(b, int16_t(subList));
            b.level--;
        } else {
            char first[256];
            const char* q = first;
            int32_t cmd;
            // The first line of the copied list supplies a command, and the menu that directly
            // holds it is the source. Only rows already built can be found, so the source has to
            // come earlier in the text.
            if (ReadListLine(int16_t(copyList), 1, first) && ParseNumber(q, &cmd))
                if (ZPMenu* src = FindMenuOf(b.bar->Menu(), cmd))
                    for (const ZPMenuItem& it : src->items) {
                        // submenu is left null so that no menu gets two owners, and the check mark
                        // isn't carried over.
                        ZPMenuItem copy;
                        copy.command = it.command;
                        copy.text = it.text;
                        copy.greyed = it.greyed;
                        copy.separator = it.separator;
                        sub->items.push_back(copy);
                    }
        }
        return;
    }
    // The six hex digits move up one byte: C102030 is stored as 0x10203000. Without a 'C' option
    // the entry becomes 0.
    if (!separator && command >= 451 && command <= 459) g_colours[command - 451] = colour << 8;
    if (!separator) {
        char text[512];
        snprintf(text, sizeof text, "%s", item.text.c_str());
        // The accelerators must be loaded by now, since the shortcut becomes part of the stored
        // text.
        AppendShortcutText(command, text, sizeof text - 1);
        item.text = text;
    }
    current->items.push_back(item);
}

void BuildFromList(Builder& b, int16_t list) {
    char line[256];
    for (int32_t i = 1; ReadListLine(list, i, line); i++) ParseMenuLine(b, line);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

CMenuBar::CMenuBar() = default;

CMenuBar::~CMenuBar() { DestroyMenu(m_menu); }

bool CMenuBar::EnableItem(int32_t command) {
    ZPMenuItem* it = FindItem(m_menu, command);
    if (it) it->greyed = false;
    return it != nullptr;
}

bool CMenuBar::DisableItem(int32_t command) {
    ZPMenuItem* it = FindItem(m_menu, command);
    if (it) it->greyed = true;
    return it != nullptr;
}

// An unknown command counts as enabled, whereas IsItemChecked reports it as unchecked.
bool CMenuBar::IsItemEnabled(int32_t command) {
    ZPMenuItem* it = FindItem(m_menu, command);
    return !it || !it->greyed;
}

// Works on the one menu that directly holds command, without entering submenus. With five rows and
// the command at position 2, mode 0 enables 2 to 4, mode 1 enables 0 to 2, and mode 2 all five.
bool CMenuBar::EnableItems(int32_t command, int32_t mode) {
    ZPMenu* menu;
    int pos;
    if (!FindItem(m_menu, command, &menu, &pos)) return false;
    int from = mode == 0 ? pos : 0;
    int to = mode == 1 ? pos : int(menu->items.size()) - 1;
    if (mode == 2) from = 0, to = int(menu->items.size()) - 1;
    for (int i = from; i <= to; i++) menu->items[size_t(i)].greyed = false;
    return true;
}

bool CMenuBar::CheckItem(int32_t command) {
    ZPMenuItem* it = FindItem(m_menu, command);
    if (it) it->checked = true;
    return it != nullptr;
}

bool CMenuBar::UncheckItem(int32_t command) {
    ZPMenuItem* it = FindItem(m_menu, command);
    if (it) it->checked = false;
    return it != nullptr;
}

bool CMenuBar::IsItemChecked(int32_t command) {
    ZPMenuItem* it = FindItem(m_menu, command);
    return it && it->checked;
}

// text is a counted string, null meaning empty. Its 255 characters at most leave room in t for the
// shortcut, which has to be added again because the new text replaces the old one whole.
int32_t CMenuBar::SetItemText(int32_t command, const unsigned char* text) {
    ZPMenuItem* it = FindItem(m_menu, command);
    if (!it) return -1;
    char t[512];
    size_t n = text ? text[0] : 0;
    if (n) memcpy(t, text + 1, n);
    t[n] = 0;
    AppendShortcutText(command, t, sizeof t - 1);
    it->text = t;
    return 0;
}

// Gives the text as stored, including the tab and shortcut. out takes a length byte and up to
// maximum characters, capped at 255, with no final 0; an unknown command gives length 0.
void CMenuBar::GetItemText(int32_t command, unsigned char* out, int32_t maximum) {
    out[0] = 0;
    ZPMenuItem* it = FindItem(m_menu, command);
    if (!it) return;
    size_t n = std::min<size_t>(it->text.size(), size_t(std::max(0, std::min(maximum, 255))));
    memcpy(out + 1, it->text.data(), n);
    out[0] = uint8_t(n);
}

namespace {
void DisableTree(ZPMenu* m) {
    for (auto& it : m->items) {
        it.greyed = true;
        it.checked = false;
        if (it.submenu) DisableTree(it.submenu);
    }
}
}  // namespace

void CMenuBar::DisableAllItems() {
    if (!m_menu) return;
    // Top-level rows themselves stay as they are; just the rows below them are greyed and
    // unchecked. The last top-level row is left out, and writing the test as i + 1 < size() keeps
    // it right for an empty bar.
    for (size_t i = 0; i + 1 < m_menu->items.size(); i++)
        if (m_menu->items[i].submenu) DisableTree(m_menu->items[i].submenu);
}

int32_t BuildMenuFromTextInto(CMenuBar* bar) {
    // Accelerators come first, because ParseMenuLine looks them up to write shortcuts into the row
    // texts.
    ClearAccelerators();
    char line[256];
    for (int32_t i = 1; g_accelCount < kMaxAccelerators && ReadListLine(960, i, line); i++) ParseAcceleratorLine(line);
    if (bar->m_menu)
        DestroyMenu(bar->m_menu);
    // The bar gets its new root before the build, because 'D' lines search the tree while it
    // grows. ZPMenu pointers taken from the old tree are dead from here on.
    bar->m_menu = new ZPMenu;
    Builder b;
    b.bar = bar;
    b.stack[0] = bar->m_menu;
    BuildFromList(b, 900);
    return 0;
}

int32_t BuildMenuFromText(CMenuBar* bar) { return bar ? BuildMenuFromTextInto(bar) : -1; }

int32_t LoadMenuBar(CMenuBar* bar) {
    // The program carries no binary menu resource: the bar always comes from the text lists.
    BuildMenuFromText(bar);
    return 0;
}

int16_t FindMenuItem(ZPMenu* menu, int32_t command, ZPMenu** outMenu) {
    ZPMenu* m = nullptr;
    int pos = -1;
    if (!FindItem(menu, command, &m, &pos)) {
        if (outMenu) *outMenu = nullptr;
        return -1;
    }
    if (outMenu) *outMenu = m;
    return int16_t(pos);
}

int32_t MenuItemCount(const ZPMenu* menu) { return menu ? int32_t(menu->items.size()) : 0; }
int32_t MenuItemCommand(const ZPMenu* menu, int32_t pos) {
    return menu && pos >= 0 && pos < int32_t(menu->items.size()) ? menu->items[size_t(pos)].command : 0;
}
const char* MenuItemText(const ZPMenu* menu, int32_t pos) {
    return menu && pos >= 0 && pos < int32_t(menu->items.size()) ? menu->items[size_t(pos)].text.c_str() : "";
}
ZPMenu* MenuItemSubmenu(const ZPMenu* menu, int32_t pos) {
    return menu && pos >= 0 && pos < int32_t(menu->items.size()) ? menu->items[size_t(pos)].submenu : nullptr;
}
bool MenuItemIsSeparator(const ZPMenu* menu, int32_t pos) {
    return menu && pos >= 0 && pos < int32_t(menu->items.size()) && menu->items[size_t(pos)].separator;
}

// Equal commands mean a change of text only. Otherwise the new row follows the existing one in the
// same menu, with its text stored as given and no shortcut added; text must not be null on this
// path.
int32_t InsertMenuItemAfter(CMenuBar* bar, const unsigned char* text, int32_t newCommand, int32_t existingCommand) {
    if (!bar) return -1;
    if (newCommand == existingCommand) return bar->SetItemText(existingCommand, text);
    ZPMenu* menu;
    int pos;
    if (!FindItem(bar->Menu(), existingCommand, &menu, &pos)) return -1;
    ZPMenuItem item;
    item.command = newCommand;
    item.text.assign(reinterpret_cast<const char*>(text + 1), text[0]);
    menu->items.insert(menu->items.begin() + pos + 1, item);
    return 0;
}

const MenuAccelerator* FindAccelerator(int32_t command) {
    for (int i = 0; i < g_accelCount; i++)
        if (g_accels[i].command == command) return &g_accels[i];
    return nullptr;
}

// Pointers obtained from FindAccelerator must not be used after this, as their names are freed and
// the slots get refilled.
void ClearAccelerators() {
    for (int i = 0; i < g_accelCount; i++) free(g_accels[i].name);
    g_accelCount = 0;
}

int32_t CountAccelerators() { return g_accelCount; }

// Adds a tab, then strings 1, 2 and 3 of list 999 for flag bits 8, 16 and 4, then the name or else
// the key. Flags 8 with key 's' append string 1 and "S". Without an accelerator the text stays
// unchanged. text needs maximum + 1 bytes, and a longer result is cut.
void AppendShortcutText(int32_t command, char* text, int32_t maximum) {
    const MenuAccelerator* a = FindAccelerator(command);
    if (!a || maximum <= 0) return;
    std::string s = text;
    s += '\t';
    unsigned char t[64];
    if ((a->flags & 8) && GetListString(t, 999, 1, 39)) s.append(reinterpret_cast<char*>(t + 1), t[0]);
    if ((a->flags & 16) && GetListString(t, 999, 2, 39)) s.append(reinterpret_cast<char*>(t + 1), t[0]);
    if ((a->flags & 4) && GetListString(t, 999, 3, 39)) s.append(reinterpret_cast<char*>(t + 1), t[0]);
    if (a->name)
        s += a->name;
    else
        s += char((a->key >= 'a' && a->key <= 'z') ? a->key - 32 : a->key);
    size_t n = std::min<size_t>(s.size(), size_t(maximum));
    memcpy(text, s.data(), n);
    text[n] = 0;
}

uint32_t MenuItemColour(int32_t command) {
    return command >= 451 && command <= 459 ? g_colours[command - 451] : 0;
}
