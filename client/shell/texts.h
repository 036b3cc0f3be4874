#pragma once
// Window texts by language-table entry number, as QString (the table holds each language's
// code-page bytes; this converts them for display).
#include <QString>

#include "client/shell/text_ids.h"

namespace orv::client {

QString txt(int entry);

}  // namespace orv::client
