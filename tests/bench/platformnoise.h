#pragma once

// The offscreen platform warns at every adjustSize() of the firmware dialog; this keeps the test log
// readable. Call it after QTest has put its own message handler in place (initTestCase).
void dropPlatformNoise();
