#pragma once

#include "link/portentry.h"

#include <QList>

class QComboBox;
class serialinfo;

// Refills portList with every port of the system and the combo box with "<port> - <description>" for those
// whose adapter is a Veltrana's. Both windows refresh their port choice this way.
void listGasPorts(serialinfo &discovery, QList<PortEntry> &portList, QComboBox &combo);
