// The main window's components as both windows must lay them out, in the order the window
// creates them; positions and sizes in client-area pixels at 96 dots per inch.
#pragma once

namespace kelvane::test {

struct ExpectedComponent {
    const char* name;
    const char* text;  // after start-up with the defaults; empty: none to check
    int left, top, width, height;  // width 0: a label, sized to its text
    bool visible;
};

inline constexpr ExpectedComponent kLayout[] = {
    {"Label1", "Refresh-Interval: 50ms", 165, 75, 0, 0, true},
    {"Label2", "...", 165, 55, 0, 0, true},
    {"Button1", "Start", 245, 165, 75, 25, false},
    {"ListBox1", "", 0, 0, 156, 198, true},
    {"TrackBar1", "", 165, 5, 150, 31, true},
    {"Button2", "show", 245, 140, 75, 25, false},
    {"Button3", "Kill", 160, 95, 75, 25, true},
};

}  // namespace kelvane::test
