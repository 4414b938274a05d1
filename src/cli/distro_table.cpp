/*
 * Builds the plain-text table for the distros listing. The anonymous row helper pads six columns
 * to fixed widths and joins all seven with single spaces. distro_table_lines feeds it a header,
 * one row per distribution, and an optional presets line.
 */
#include "cli/distro_table.h"

#include "util/text.h"

namespace zoravel {
namespace {

std::string row(std::string_view key, std::string_view label, std::string_view family,
                std::string_view status, std::string_view available, std::string_view glibc,
                std::string_view eol) {
  // The last column, EOL, goes through console_cell rather than being padded, so no trailing
  // spaces follow it.
  return pad_right(key, 24) + " " + pad_right(label, 34) + " " + pad_right(family, 7) + " " +
         pad_right(status, 12) + " " + pad_right(available, 9) + " " + pad_right(glibc, 8) + " " +
         console_cell(eol);
}

}  // namespace

std::vector<std::string> distro_table_lines(const DistrosResponse& response) {
  std::vector<std::string> lines;
  lines.push_back(row("KEY", "LABEL", "FAMILY", "STATUS", "AVAILABLE", "GLIBC", "EOL"));
  for (const auto& d : response.data) {
    // A distribution without a glibc value shows its libc value instead, and "-" when it has
    // neither.
    const std::string glibc = d.glibc ? *d.glibc : d.libc.value_or("-");
    lines.push_back(row(d.key, d.label.value_or("-"), d.family.value_or("-"),
                        d.status.value_or("-"), d.available ? "yes" : "no", glibc,
                        d.eol.value_or("-")));
  }
  if (!response.presets.empty()) {
    lines.emplace_back();
    lines.push_back("Presets: " + join(response.presets, ", "));
  }
  return lines;
}

}  // namespace zoravel
