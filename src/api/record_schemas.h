/*
 * Gives each API record a RecordSchema specialization: a name string and a constexpr tuple of
 * entries, each pairing a JSON key with the member it fills. Every key is spelled exactly like its
 * member. Records that hold other records (Run, DistrosResponse, Ping, ErrorEnvelope) come after
 * the tables of the records they hold, so each nested type has its own table in this file. Because
 * the tables follow declaration order, a new member of a record needs its own entry placed where
 * that member is declared.
 */
#pragma once

// One field table per API record, in declaration order. The tree reader, the
// array form and the text reader all follow these tables.

#include <tuple>

#include "api/record_reading.h"
#include "api/records.h"

namespace zoravel {

template <>
struct RecordSchema<Totals> {
  // name is the type's own spelling as a string_view literal, usable at compile time like the
  // tuple below.
  static constexpr std::string_view name = "Totals";
  // The tuple's element order is the array form's order: swapping the "failed" and "error" entries
  // here would swap their positions there.
  static constexpr auto fields = std::tuple{
      field("systems", &Totals::systems), field("queued", &Totals::queued),
      field("running", &Totals::running), field("passed", &Totals::passed),
      field("failed", &Totals::failed),   field("error", &Totals::error),
      field("blocked", &Totals::blocked),
  };
};

template <>
struct RecordSchema<Cost> {
  static constexpr std::string_view name = "Cost";
  static constexpr auto fields = std::tuple{
      field("currency", &Cost::currency),
      field("charged_cents", &Cost::charged_cents),
      field("held_cents", &Cost::held_cents),
      field("plan_tests", &Cost::plan_tests),
  };
};

template <>
struct RecordSchema<Package> {
  static constexpr std::string_view name = "Package";
  static constexpr auto fields = std::tuple{
      field("name", &Package::name),
      field("format", &Package::format),
      field("size_bytes", &Package::size_bytes),
      field("sha256", &Package::sha256),
  };
};

template <>
struct RecordSchema<Target> {
  static constexpr std::string_view name = "Target";
  // Eleven entries, one per Target member; in records.h only distro and status are plain strings,
  // and the rest are optionals.
  static constexpr auto fields = std::tuple{
      field("distro", &Target::distro),
      field("label", &Target::label),
      field("family", &Target::family),
      field("status", &Target::status),
      field("install", &Target::install),
      field("run", &Target::run),
      field("exit_code", &Target::exit_code),
      field("duration_seconds", &Target::duration_seconds),
      field("error", &Target::error),
      field("cause", &Target::cause),
      field("fix", &Target::fix),
  };
};

template <>
struct RecordSchema<Run> {
  static constexpr std::string_view name = "Run";
  // Run's table lists all thirteen of its members; package, totals, cost and targets name members
  // whose types (Package, Totals, Cost and a vector of Target) each have their own table above.
  static constexpr auto fields = std::tuple{
      field("id", &Run::id),
      field("name", &Run::name),
      field("status", &Run::status),
      field("finished", &Run::finished),
      field("scan_pending", &Run::scan_pending),
      field("package", &Run::package),
      field("command", &Run::command),
      field("created_at", &Run::created_at),
      field("duration_seconds", &Run::duration_seconds),
      field("totals", &Run::totals),
      field("cost", &Run::cost),
      field("targets", &Run::targets),
      field("report_url", &Run::report_url),
  };
};

template <>
struct RecordSchema<Distro> {
  static constexpr std::string_view name = "Distro";
  static constexpr auto fields = std::tuple{
      field("key", &Distro::key),       field("label", &Distro::label),
      field("family", &Distro::family), field("group", &Distro::group),
      field("status", &Distro::status), field("available", &Distro::available),
      field("libc", &Distro::libc),     field("glibc", &Distro::glibc),
      field("eol", &Distro::eol),
  };
};

template <>
struct RecordSchema<Limits> {
  static constexpr std::string_view name = "Limits";
  static constexpr auto fields = std::tuple{
      field("max_upload_bytes", &Limits::max_upload_bytes),
      field("max_open_runs", &Limits::max_open_runs),
  };
};

template <>
struct RecordSchema<DistrosResponse> {
  static constexpr std::string_view name = "DistrosResponse";
  // data holds Distro records and limits an optional Limits record, both tabled above; presets is
  // a plain list of strings.
  static constexpr auto fields = std::tuple{
      field("data", &DistrosResponse::data),
      field("presets", &DistrosResponse::presets),
      field("limits", &DistrosResponse::limits),
  };
};

template <>
struct RecordSchema<TokenInfo> {
  static constexpr std::string_view name = "TokenInfo";
  static constexpr auto fields = std::tuple{
      field("name", &TokenInfo::name),
      field("abilities", &TokenInfo::abilities),
      field("expires_at", &TokenInfo::expires_at),
  };
};

template <>
struct RecordSchema<Team> {
  static constexpr std::string_view name = "Team";
  static constexpr auto fields = std::tuple{
      field("name", &Team::name),
      field("slug", &Team::slug),
  };
};

template <>
struct RecordSchema<User> {
  static constexpr std::string_view name = "User";
  static constexpr auto fields = std::tuple{
      field("name", &User::name),
      field("email", &User::email),
  };
};

template <>
struct RecordSchema<Ping> {
  static constexpr std::string_view name = "Ping";
  // team, user and token refer to the Team, User and TokenInfo tables just above; ok is a plain
  // bool defaulting to false.
  static constexpr auto fields = std::tuple{
      field("ok", &Ping::ok),       field("api_version", &Ping::api_version),
      field("team", &Ping::team),   field("user", &Ping::user),
      field("token", &Ping::token),
  };
};

template <>
struct RecordSchema<ErrorBody> {
  static constexpr std::string_view name = "ErrorBody";
  // The entry keyed "fields" is one of ErrorBody's members, a map from names to lists of strings;
  // it is unrelated to the static member named fields that holds this tuple.
  static constexpr auto fields = std::tuple{
      field("code", &ErrorBody::code),
      field("message", &ErrorBody::message),
      field("fields", &ErrorBody::fields),
      field("retry_after", &ErrorBody::retry_after),
  };
};

template <>
struct RecordSchema<ErrorEnvelope> {
  static constexpr std::string_view name = "ErrorEnvelope";
  // The only entry in any of these tables built with required_field; every other entry uses field.
  static constexpr auto fields = std::tuple{
      required_field("error", &ErrorEnvelope::error),
  };
};

}  // namespace zoravel
