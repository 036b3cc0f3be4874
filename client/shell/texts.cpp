#include "client/shell/texts.h"

#include "client/shell/lang/language_table.h"

namespace orv::client {

QString txt(int entry) { return QString::fromStdString(orv::lang::languageTable().utf8(entry)); }

}  // namespace orv::client
