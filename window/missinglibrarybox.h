#pragma once

// The critical box about the missing D2XX library: no title, no parent, OK only.
void showMissingLibraryBox();
