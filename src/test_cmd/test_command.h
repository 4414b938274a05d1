// `src/test_cmd` holds the `test` command.
//
// `run_test` (`test_cmd/test_command.cpp`) checks the options (`test_options`), expands the
// files (`package_files` with its own `glob`), builds the client, detects CI (`config/ci`),
// reads the upload limit and checks the sizes, starts the blocking pool, then runs one
// `test_one_package` (`package_work`) per file under its display name (`display_names`: the file
// name, or, for files of one name, the shortest end of the path that tells them apart; the
// upload keeps the file name; names are split by their next part only where they are still
// alike, so many files of one name cost near-linear time), all on the event loop, joined by
// `join_all` (which waits for every task even when cancelled) and bounded by the
// `PackagePermits` of `package_work`: one `AsyncSemaphore` (`util/async.h`) held only for the
// file read and the upload, one that keeps at most 16 polls in flight, so that the client's
// bounded connections serve uploads and polls alike whatever the number of packages.
// `test_one_package` hands its data on in three steps: `upload_package` (read, hash, key, create
// the run), `follow_run` (the polls) and the lines that close the wait. Only the read and the
// hash run on the blocking pool, so several files are read and hashed at once on its threads;
// every request, the creates included, goes through the command's one client on the event loop,
// so uploads and polls share its connection pool, DNS cache and TLS sessions. The read
// (`package_read`): one descriptor, a regular file only, checked against the upload limit again,
// into a `ByteBuffer` (`util/byte_buffer.h`, an anonymous mapping of the file's size that goes
// back to the system when freed), hashed piece by piece as it arrives (a large file is read on a
// helper thread a few pieces ahead of the hash). The upload is `api/create_run` with a key from
// `idempotency`; every attempt streams that one buffer. A read the system refuses a descriptor or
// memory for (`PackageReadError::refused`) is that package's error with exit 3. No upload begins at
// or after the deadline: the permit wait ends there, the read and the first attempt are not begun
// later (the request loop refuses such an attempt too, marked `DeadlineStop::before_sending`), and
// the file is "not uploaded: the time ran out"; an attempt under way keeps its own limit. A failure
// the request loop gives back because its next pause would end past the deadline is marked
// `DeadlineStop::before_retry` (`ApiError::deadline_stop`), and on it the poll loop ends that
// run's wait as timed out. The outcomes go to `finish_test_command` (`finish`), which keeps the
// exit code and status word (from `exit_policy`), the table, which reports are downloaded, and
// the order of the outputs; it hands each download to `report/test_outputs`, has each output
// written there, and reports the ones that failed. From the first upload on, an `Interruption`
// (`test_cmd/interruption`) watches SIGINT and SIGTERM: the first one stops the per-file work
// through a `StopSource` (`util/async.h`: a terminal cancellation for each file's coroutine,
// started by `join_all`) and gives the signals back to their default action, so a second one
// ends the process. A stopped file sends nothing new: a permit wait, a sleep, a poll in flight
// end at once (the run counts as timed out), while the create request under way starts its
// overtime (`http::Request::overtime`): a body still moving finishes, an answer is waited for at
// most the stall limit once the body is all sent, and curl never sends it again, so the run it
// makes is kept and the stop line says how long the wait may be. `finish_test_command`
// then downloads no report (one under way is dropped the same way) and ends with 128 + the
// signal.
#pragma once

#include <asio/awaitable.hpp>

#include "api/command_context.h"
#include "test_cmd/test_args.h"

namespace zoravel {

// The `test` command: uploads the packages, optionally waits, reports; returns the exit code.
asio::awaitable<int> run_test(CommandContext ctx, TestArgs args);

}  // namespace zoravel
