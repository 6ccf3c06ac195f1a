// Identifiers shared by the resource script and the window code.
#pragma once

// The program's icon group: the lowest number, so that Explorer shows it for Kelvane.exe.
#define KELVANE_ICON 1
