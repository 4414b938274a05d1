// Record readers over a tree and straight from text.
#include "api/records.h"

#include <string>

#include <gtest/gtest.h>

#include "api/json.h"

namespace zoravel {
namespace {

// EXPECT_TRUE only records a parse failure, so the test goes on with a null JsonValue and the
// reader's own assertion fails next.
JsonValue tree(const std::string& text) {
  auto value = parse_json_tree(text);
  EXPECT_TRUE(value) << value.error();
  return value ? *value : JsonValue();
}

tl::expected<Run, std::string> run(const std::string& text) { return run_from_value(tree(text)); }

struct Failure {
  std::string json;
  std::string message;
};

// Takes a plain array by reference so that N is deduced. ASSERT_FALSE stops at the first case the
// reader accepts, before error() is read.
template <std::size_t N, class Read>
void expect_failures(const Failure (&cases)[N], Read read) {
  for (const auto& c : cases) {
    const auto r = read(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.message) << c.json;
  }
}

// With every key or element absent, each field keeps its default: empty strings, false flags, zero
// totals, no targets and empty optionals.
TEST(RunFromValue, EmptyObjectAndEmptyArrayGiveMissingValues) {
  for (const char* text : {"{}", "[]"}) {
    const auto r = run(text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->id, "");
    EXPECT_EQ(r->status, "");
    EXPECT_FALSE(r->finished);
    EXPECT_FALSE(r->scan_pending);
    EXPECT_EQ(r->totals.systems + r->totals.queued + r->totals.running + r->totals.passed +
                  r->totals.failed + r->totals.error + r->totals.blocked,
              0U);
    EXPECT_TRUE(r->targets.empty());
    EXPECT_FALSE(r->name || r->package || r->command || r->created_at || r->duration_seconds ||
                 r->cost || r->report_url);
  }
}

// The array has 13 elements, one per Run field in declaration order, and the nested records
// (package, totals, cost, each target) take array form too. The seventh element is the string
// "true", read as text because its position names a string field.
TEST(RunFromValue, ArrayAssignsElementsInDeclarationOrder) {
  const auto r = run(R"(["r1", "nightly", "running", true, true, ["p.deb", "deb", 12, "ab"], "true",
                         "2024-01-01", 1.5, [7, 1, 2, 3, 4, 5, 6], ["EUR", -5, 3, 100],
                         [["debian-12", null, null, "passed", null, null, 0]], "https://r/1"])");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->id, "r1");
  EXPECT_EQ(r->name, "nightly");
  EXPECT_EQ(r->status, "running");
  EXPECT_TRUE(r->finished && r->scan_pending);
  ASSERT_TRUE(r->package);
  EXPECT_EQ(r->package->name, "p.deb");
  EXPECT_EQ(r->package->size_bytes, 12U);
  EXPECT_EQ(r->command, "true");
  EXPECT_EQ(r->created_at, "2024-01-01");
  EXPECT_EQ(r->duration_seconds, 1.5);
  EXPECT_EQ(r->totals.systems, 7U);
  EXPECT_EQ(r->totals.blocked, 6U);
  ASSERT_TRUE(r->cost);
  EXPECT_EQ(r->cost->charged_cents, -5);
  EXPECT_EQ(r->cost->plan_tests, 100);
  ASSERT_EQ(r->targets.size(), 1U);
  EXPECT_EQ(r->targets[0].distro, "debian-12");
  EXPECT_EQ(r->targets[0].status, "passed");
  EXPECT_EQ(r->targets[0].exit_code, 0);
  EXPECT_EQ(r->report_url, "https://r/1");
}

// Keys match exactly, so "ID" and "Status" are skipped like "extra", whatever their values hold.
// The second "id" wins, null empties the optional package and cost, the integer 3 reads as the
// double duration, and 4294967295 is the largest u32.
TEST(RunFromValue, ObjectReadsByExactKeyAndLaterRepeatWins) {
  const auto r =
      run(R"({"id":"r1","ID":5,"Status":[1,{}],"status":"queued","id":"r2","extra":{"deep":[null]},
                         "package":null,"cost":null,"duration_seconds":3,"totals":{"passed":4294967295}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->id, "r2");
  EXPECT_EQ(r->status, "queued");
  EXPECT_FALSE(r->package);
  EXPECT_FALSE(r->cost);
  EXPECT_EQ(r->duration_seconds, 3.0);
  EXPECT_EQ(r->totals.passed, 4294967295U);
}

// The widest values each field type takes: UINT64_MAX for a size, INT64_MIN and INT64_MAX for exit
// codes, and -0 for a double duration, which equals 0.0.
TEST(RunFromValue, NumberBoundariesThatRead) {
  const auto r = run(R"({"package":{"size_bytes":18446744073709551615},
                         "targets":[{"exit_code":-1},{"exit_code":-9223372036854775808},
                                    {"exit_code":9223372036854775807,"duration_seconds":-0}]})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->package->size_bytes, UINT64_MAX);
  EXPECT_EQ(r->targets[0].exit_code, -1);
  EXPECT_EQ(r->targets[1].exit_code, INT64_MIN);
  EXPECT_EQ(r->targets[2].exit_code, INT64_MAX);
  EXPECT_EQ(r->targets[2].duration_seconds, 0.0);
}

// Messages carry no key, index or position, only the value and the type expected, and null is
// refused for any non-optional field. For whole-number fields, an integer out of range is an
// invalid value, while any number held as a double is an invalid type even when whole, as with
// 3.0, -0 and 2^64. Doubles print with ".0" when whole and in exponent form when large or small.
TEST(RunFromValue, FirstFailureDecidesWithItsMessageAlone) {
  const Failure cases[] = {
      {R"({"id":null})", "invalid type: null, expected a string"},
      {R"({"finished":null})", "invalid type: null, expected a boolean"},
      {R"({"totals":null})", "invalid type: null, expected struct Totals"},
      {R"({"targets":null})", "invalid type: null, expected a sequence"},
      {R"({"id":7})", "invalid type: integer `7`, expected a string"},
      {R"({"id":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"finished":[]})", "invalid type: sequence, expected a boolean"},
      {R"({"finished":{}})", "invalid type: map, expected a boolean"},
      {R"({"totals":{"passed":-1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"totals":{"passed":4294967296}})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"totals":{"passed":3.0}})", "invalid type: floating point `3.0`, expected u32"},
      {R"({"totals":{"passed":-0}})", "invalid type: floating point `-0.0`, expected u32"},
      {R"({"totals":{"passed":18446744073709551616}})",
       "invalid type: floating point `1.8446744073709552e19`, expected u32"},
      {R"({"totals":{"passed":1e300}})", "invalid type: floating point `1e300`, expected u32"},
      {R"({"totals":{"passed":0.5}})", "invalid type: floating point `0.5`, expected u32"},
      {R"({"totals":{"passed":1.25e-7}})", "invalid type: floating point `1.25e-7`, expected u32"},
      {R"({"totals":"x"})", "invalid type: string \"x\", expected struct Totals"},
      {R"({"package":{"size_bytes":-1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"package":{"size_bytes":1.0}})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"targets":[{"exit_code":9223372036854775808}]})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"targets":[{}, {}, {"exit_code":"x"}]})", "invalid type: string \"x\", expected i64"},
      {R"({"duration_seconds":"3"})", "invalid type: string \"3\", expected f64"},
      {R"({"status":1,"id":2})", "invalid type: integer `2`, expected a string"},
      {R"([2, null, 1])", "invalid type: integer `2`, expected a string"},
      {R"({"finished":"a\"b\\\t\n\r\u001b\u007f\u00e9"})",
       "invalid type: string \"a\\\"b\\\\\\t\\n\\r\\u{1b}\\u{7f}\xC3\xA9\", expected a boolean"},
      {R"("run")", "invalid type: string \"run\", expected struct Run"},
      {R"(null)", "invalid type: null, expected struct Run"},
      {R"(["", null, "", false, false, null, null, null, null, [], null, [], null, 1])",
       "invalid length 14, expected fewer elements in array"},
      {R"([7, null, "", false, false, null, null, null, null, [], null, [], null, 1])",
       "invalid type: integer `7`, expected a string"},
  };
  expect_failures(cases, run);
}

// Nested records read from objects and arrays alike, and the user array gives name then email.
// Null for the optional token name leaves it empty, but null for abilities is refused. A null
// JsonValue given to team_from_value succeeds with no team.
TEST(PingFromValue, ReadsNestedRecordsInBothForms) {
  const auto ping =
      ping_from_value(tree(R"({"ok":true,"api_version":"1","team":{"slug":"t","name":"T"},
                                            "user":["Ann","ann@example.com"],
                                            "token":{"abilities":["runs:write"],"name":null}})"));
  ASSERT_TRUE(ping) << ping.error();
  EXPECT_TRUE(ping->ok);
  EXPECT_EQ(ping->team->name, "T");
  EXPECT_EQ(ping->team->slug, "t");
  EXPECT_EQ(ping->user->name, "Ann");
  EXPECT_EQ(ping->user->email, "ann@example.com");
  EXPECT_EQ(ping->token->abilities, std::vector<std::string>{"runs:write"});
  EXPECT_FALSE(ping->token->name);

  const auto refused = ping_from_value(tree(R"({"token":{"abilities":null}})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid type: null, expected a sequence");
  EXPECT_EQ(user_from_value(tree("5")).error(), "invalid type: integer `5`, expected struct User");
  EXPECT_FALSE(*team_from_value(JsonValue()));
}

// Absent limits such as max_open_runs stay empty, and 4294967296 is one past the u32 range.
TEST(DistrosResponseFromValue, ReadsCatalogueAndLimits) {
  const auto d =
      distros_response_from_value(tree(R"({"data":[{"key":"debian-12","available":true,"eol":null}],
                                                    "presets":["all"],"limits":{"max_upload_bytes":100}})"));
  ASSERT_TRUE(d) << d.error();
  ASSERT_EQ(d->data.size(), 1U);
  EXPECT_EQ(d->data[0].key, "debian-12");
  EXPECT_TRUE(d->data[0].available);
  EXPECT_EQ(d->presets, std::vector<std::string>{"all"});
  EXPECT_EQ(d->limits->max_upload_bytes, 100U);
  EXPECT_FALSE(d->limits->max_open_runs);

  const Failure cases[] = {
      {R"({"presets":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"limits":{"max_open_runs":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"data":[{"available":null}]})", "invalid type: null, expected a boolean"},
  };
  expect_failures(cases,
                  [](const std::string& text) { return distros_response_from_value(tree(text)); });
}

// error_envelope_from_reader reads straight from text. Surrounding whitespace and the unknown
// "other" key with its nested values are skipped, and the integer retry_after reads as 2.0. Inside
// fields, the repeated "name" keeps the later list: unlike a repeated field of the envelope or
// body, a repeated map key is not an error.
TEST(ErrorEnvelopeFromReader, ReadsTheBody) {
  const auto e = error_envelope_from_reader(
      "\r\n "
      "{\"other\":[1,{\"x\":null}],\"error\":{\"code\":\"invalid\",\"message\":\"Bad\",\"retry_"
      "after\":2,"
      "\"fields\":{\"name\":[\"a\"],\"email\":[\"b\"],\"name\":[\"c\",\"d\"]}}}\t ");
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->error.code, "invalid");
  EXPECT_EQ(e->error.message, "Bad");
  EXPECT_EQ(e->error.retry_after, 2.0);
  ASSERT_TRUE(e->error.fields);
  std::string order;
  for (const auto& [name, list] : *e->error.fields)
    order += name + "=" + std::to_string(list.size()) + ",";
  // Map keys come back in key order, and name holds the two entries of its second occurrence.
  EXPECT_EQ(order, "email=1,name=2,");
}

// The envelope also accepts a one-element array holding the body, and the body accepts an array of
// code then message. A fractional retry_after is kept, and a null code leaves it empty.
TEST(ErrorEnvelopeFromReader, OtherAcceptedForms) {
  const auto from_array = error_envelope_from_reader(R"([{"code":"busy"}])");
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(from_array->error.code, "busy");
  const auto fractional =
      error_envelope_from_reader(R"({"error":{"retry_after":2.5,"code":null}})");
  ASSERT_TRUE(fractional) << fractional.error();
  EXPECT_EQ(fractional->error.retry_after, 2.5);
  EXPECT_FALSE(fractional->error.code);
  const auto body_array = error_envelope_from_reader(R"({"error":["c","m"]})");
  ASSERT_TRUE(body_array) << body_array.error();
  EXPECT_EQ(body_array->error.message, "m");
}

// A wrongly typed scalar is reported at its last character and an array or object at its opening
// bracket, so null ends at column 13 and the sequence for code starts at column 18. A missing
// field is reported at the closing brace, and a repeated field at the colon after its key (columns
// 28 and 20). Keys match by case, so "Error" leaves error missing, and a skipped value is still
// parsed, so "tru" inside it fails.
TEST(ErrorEnvelopeFromReader, FailuresCarryWhereReadingStopped) {
  const Failure cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"[]", "invalid length 0, expected struct ErrorEnvelope with 1 element at line 1 column 2"},
      {"{}", "missing field `error` at line 1 column 2"},
      {R"({"Error":{}})", "missing field `error` at line 1 column 12"},
      {R"({"error":{}} x)", "trailing characters at line 1 column 14"},
      {R"([{}, 1])", "trailing characters at line 1 column 6"},
      {R"([{},])", "trailing comma at line 1 column 5"},
      {R"({"error":{"code":"a","code":"b"}})", "duplicate field `code` at line 1 column 28"},
      {R"({"error":{},"error":{}})", "duplicate field `error` at line 1 column 20"},
      {R"({"error":null})", "invalid type: null, expected struct ErrorBody at line 1 column 13"},
      {"{\n  \"error\": 5\n}",
       "invalid type: integer `5`, expected struct ErrorBody at line 2 column 12"},
      {R"({"error":{"code":5}})",
       "invalid type: integer `5`, expected a string at line 1 column 18"},
      {R"({"error":{"code":[1]}})",
       "invalid type: sequence, expected a string at line 1 column 18"},
      {R"({"error":{"fields":[]}})", "invalid type: sequence, expected a map at line 1 column 20"},
      {R"({"error":{"fields":{"a":"x"}}})",
       "invalid type: string \"x\", expected a sequence at line 1 column 27"},
      {R"({"error":{"retry_after":"2"}})",
       "invalid type: string \"2\", expected f64 at line 1 column 27"},
      {R"({"error":{"x":[1,{"y":tru]}}})", "expected ident at line 1 column 26"},
      {R"({"error":{"code":"a",}})", "trailing comma at line 1 column 22"},
      {R"("error")",
       "invalid type: string \"error\", expected struct ErrorEnvelope at line 1 column 7"},
      {R"({"error":{}})"
       "\n\n  }",
       "trailing characters at line 3 column 3"},
  };
  expect_failures(cases, [](const std::string& text) { return error_envelope_from_reader(text); });
}

// One reader walks the whole array: next_element must report an element before each read, and each
// from_reader call takes the next value, with null giving success and no team. The failure carries
// the position of the 5, column 61.
TEST(TeamAndUserFromReader, ReadTheNextValueOfTheText) {
  JsonReader reader(R"([null, ["Ann", "ann@example.com"], {"slug":"t","name":"T"}, 5])");
  ASSERT_TRUE(reader.begin_array());
  ASSERT_TRUE(*reader.next_element(0));
  EXPECT_EQ(*team_from_reader(reader), std::nullopt);
  ASSERT_TRUE(*reader.next_element(1));
  const auto user = user_from_reader(reader);
  ASSERT_TRUE(user && *user);
  EXPECT_EQ((*user)->name, "Ann");
  EXPECT_EQ((*user)->email, "ann@example.com");
  ASSERT_TRUE(*reader.next_element(2));
  const auto team = team_from_reader(reader);
  ASSERT_TRUE(team && *team);
  EXPECT_EQ((*team)->slug, "t");
  ASSERT_TRUE(*reader.next_element(3));
  EXPECT_EQ(user_from_reader(reader).error(),
            "invalid type: integer `5`, expected struct User at line 1 column 61");
}

// Comparison is exact, with no case folding and no trimming of spaces.
TEST(IsTerminalStatus, ExactWordsOnly) {
  for (const char* s : {"passed", "failed", "error", "blocked", "skipped", "cancelled"})
    EXPECT_TRUE(is_terminal_status(s));
  for (const char* s : {"Passed", "passed ", "running", "queued", ""})
    EXPECT_FALSE(is_terminal_status(s)) << s;
}

// One table of the status words, read across every set they belong to.
TEST(StatusWords, EachSetHoldsItsExactWords) {
  // Read across the rows, the final statuses are passed, failed, error and blocked. Terminal adds
  // skipped and cancelled, which are also the skip statuses, and failing is failed, error and
  // blocked. Any other casing or spacing belongs to no set.
  const struct Case {
    const char* status;
    bool final, terminal, skip, failing;
  } cases[] = {
      {"passed", true, true, false, false},       {"failed", true, true, false, true},
      {"error", true, true, false, true},         {"blocked", true, true, false, true},
      {"skipped", false, true, true, false},      {"cancelled", false, true, true, false},
      {"running", false, false, false, false},    {"queued", false, false, false, false},
      {"Failed", false, false, false, false},     {" error", false, false, false, false},
      {"cancelled ", false, false, false, false}, {"", false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_final_run_status(c.status), c.final) << c.status;
    EXPECT_EQ(is_terminal_status(c.status), c.terminal) << c.status;
    EXPECT_EQ(is_skip_status(c.status), c.skip) << c.status;
    EXPECT_EQ(is_failing_status(c.status), c.failing) << c.status;
  }
}

// A run is done when finished is set or its status is final. A terminal but non-final word such as
// skipped does not count.
TEST(IsRunDone, FinishedFlagOrAFinalStatus) {
  zoravel::Run run;
  run.status = "running";
  EXPECT_FALSE(is_run_done(run));
  run.finished = true;
  EXPECT_TRUE(is_run_done(run));
  run.finished = false;
  run.status = "blocked";
  EXPECT_TRUE(is_run_done(run));
  run.status = "skipped";  // a target's word, not a run's
  EXPECT_FALSE(is_run_done(run));
}

}  // namespace
}  // namespace zoravel
