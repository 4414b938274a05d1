#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/records.h"
#include "util/output.h"

namespace zoravel {

// "-1.50", "0.05": sign, whole units, two digits of cents.
std::string money_amount(std::int64_t cents);

// The lines `status` shows for one run, without line feeds.
std::vector<std::string> run_summary_lines(const Run& run);

// Writes the summary to standard output.
void print_run_summary(StdoutSink& out, const Run& run);

}  // namespace zoravel
