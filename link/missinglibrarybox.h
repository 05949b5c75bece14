#ifndef MISSINGLIBRARYBOX_H
#define MISSINGLIBRARYBOX_H

// The critical box about the missing D2XX library: no title, no parent, OK only.
void showMissingLibraryBox();

#endif // MISSINGLIBRARYBOX_H
