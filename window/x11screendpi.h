#pragma once

// The dots per inch an X server gives its screen (from its size in millimetres), when the desktop sets no
// Xft.dpi of its own; 0 when it does, or when no X display answers.
int x11ScreenDpiWithoutXft();
