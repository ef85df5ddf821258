// The dashboard's view of the trend history: the plotted items described once, and an
// analyzer's kept readouts as one table (the times once, a column of values per item), asked
// for whole at first and then only for what is newer than the last time a client holds.
#pragma once

#include "agent/trend_history.h"

#include <string>

namespace kelvane::http {

// {"items":[{"name","label","quantity","phase","stat","unit"}, ...]} in the order of the columns.
const std::string& trendItemsText();

// {"items":[names],"oldest":ms or null,"times":[ms, ...],"values":[[column], ...]}: oldest is
// the oldest readout held (a client drops what it holds from before it), the values are the
// decimals as sent.
std::string trendColumnsText(const agent::TrendColumns& columns);

} // namespace kelvane::http
