#pragma once

// What the backend folds the accounts' usage records into, as they are written: the weekly
// usage summaries of the account (one document per week, its days and backends, in the account's
// reporting time zone, and the account marked ready for them), and the usage of a ticket's
// current run on its board card.

#include "backend/embedded/server/function_module.h"

#include <string>
#include <string_view>

namespace trevix {

// "week_" and the Monday's date of the week of `calendarDate` ("YYYY-MM-DD"); empty when the
// text is no date.
std::string usageWeekId(std::string_view calendarDate);

FunctionModule usageSummaryFunctions();

}  // namespace trevix
