// VerbamillChain: counts the words of its inputs with the project's own
// stages, in one process: the map stage, the shuffle stage and the reduce
// stage run one after another over the work files in tmp/ (on several
// threads each, unless -j 1), and the result file holds one line
// "word count" per distinct word.

#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "ChainInputs.h"
#include "ChainSafety.h"
#include "ChainStages.h"
#include "Cleanup.h"
#include "CommandLine.h"
#include "Cpus.h"
#include "Errors.h"
#include "ExitStatus.h"
#include "LocaleSetup.h"
#include "Map.h"
#include "OutOfMemory.h"
#include "OwnFiles.h"
#include "Planning.h"
#include "Plot.h"
#include "PlotModule.h"
#include "Progress.h"
#include "Quoting.h"
#include "ResultFile.h"
#include "ResultWords.h"
#include "Routing.h"
#include "StageProgress.h"
#include "StageTimer.h"
#include "Status.h"
#include "StdDescriptors.h"
#include "TopWords.h"
#include "WorkDir.h"
#include "WorkFiles.h"
#include "WorkSpace.h"

namespace {

constexpr Program kProgram = Program::kChain;
constexpr int kErrorBytes = 1024;

// Writes the program's own output; a failed write ends the run with status
// 1 and a message, as a write error of any tool does.
void say(int fd, const std::string &text) {
  if (::say(kProgram, write_output, fd, text) == 0) return;
  progress_display_stop();
  std::exit(kFailureStatus);
}

[[noreturn]] void usage_error(const std::string &message) {
  say(STDERR_FILENO, usage_message(kProgram, message));
  std::exit(kUsageStatus);
}

[[noreturn]] void fail(int status, const std::string &message) {
  progress_display_stop();
  say(STDERR_FILENO, error_message(kProgram, message));
  std::exit(status);
}

// Ends the run whose stage failed with status s (its workers stopped):
// note (the -T line, "" for none) first, then the stage's failure line as
// the stage modules word it, then status 1.
[[noreturn]] void fail_stage(const ChainRun &run, const std::string &note, const Status &s) {
  chain_done(run);
  progress_display_stop();
  if (!note.empty()) workfiles::write_full(STDERR_FILENO, note.data(), note.size());
  printFailure(s);
  std::exit(kFailureStatus);
}

// Whether fd is a terminal: where --color=auto colours.
bool is_terminal(int fd) { return ::isatty(fd) != 0; }

// Draws the chart of the words tally counted (with top, their first words
// in rank order) into its new file. The caller makes it final once the
// result is.
void draw_plot(const ChainOptions &opts, ResultFile *plot, PlotFormat format,
               const ResultTally &tally, const std::vector<WordCount> &top,
               const std::vector<ChainInput> &inputs) {
  std::vector<std::string> names;
  names.reserve(inputs.size());
  for (const ChainInput &in : inputs) names.push_back(in.name);
  PlotData data;
  data.runs = histogram_runs(tally.counts);
  data.top.assign(top.begin(), top.begin() + static_cast<long>(std::min<std::size_t>(
                                                 top.size(), kPlotLabelledWords)));
  data.total = tally.total;
  data.counted = filter_active(tally.filter) ? tally.distinct : -1;
  std::string err;
  if (write_plot_with_module(plot->fd, opts.plot, format, data, plot_inputs_label(names), &err) !=
      0) {
    fail(kFailureStatus, "cannot draw the plot " + shell_quoted(opts.plot) + ": " + err);
  }
}

// A piece of the listing of every word, on standard output (a failed write
// ends the run).
int say_listing_piece(void *, const std::string &piece) {
  say(STDOUT_FILENO, piece);
  return 0;
}

// The listing of the committed result: its --top words (top, in rank
// order), or every word of it.
void show_listing(const ChainOptions &opts, const ResultFile &result, const ResultTally &tally,
                  std::vector<WordCount> top) {
  const ListingCounts counts = tally_counts(tally);
  if (opts.list_all) {
    std::string why;
    if (write_result_listing(result.fd, counts, opts.format, say_listing_piece, nullptr, &why) ==
        WholeListing::kNoResult) {
      fail(kFailureStatus, why);
    }
    return;
  }
  if (top.size() > static_cast<std::size_t>(opts.top))
    top.resize(static_cast<std::size_t>(opts.top));
  const ListingStyle style =
      listing_style(opts, colors_for(opts.color, STDOUT_FILENO, is_terminal));
  say(STDOUT_FILENO, render_ranked(top, opts.top, counts, result.label, style));
}

// What the reduce keeps of the words as it writes them: it filters them
// and counts them for the listing and the chart (the most frequent ones
// and, for the chart, how many words have each count).
ResultTally run_tally(const ChainOptions &opts, const StopWords *stop) {
  ResultTally tally;
  tally.filter.min_count = opts.min_count;
  tally.filter.stop = opts.stop_words != nullptr ? stop : nullptr;
  tally.histogram = opts.plot != nullptr;
  tally.top.limit =
      static_cast<std::size_t>(std::max(opts.top, opts.plot != nullptr ? kPlotLabelledWords : 0));
  return tally;
}

// Reads the words of the --stop-words file into *stop, before any work:
// a file that cannot be read is refused as the command line is.
void load_stop_words(const ChainOptions &opts, StopWords *stop) {
  if (opts.stop_words == nullptr) return;
  std::string text;
  std::string why;
  if (read_stop_words_file(opts.stop_words, &text, &why) != 0) usage_error(why);
  if (stop_words_scan(text, opts.letters, stop, &why) != 0) fail(kFailureStatus, why);
}

// Erases the progress bar when a signal ends the run (async-signal-safe).
void erase_display_on_signal() { progress_display_erase(); }

// The batch and shuffle files the shuffle will write with reducers
// reducers, from what the map stage counted.
std::vector<std::string> files_to_rewrite(const routing::LoadTable &load, int reducers) {
  std::uint64_t loads[workfiles::kMaxReducers];
  routing::reducer_loads(load, reducers, loads);
  std::vector<std::string> names;
  char name[workfiles::kStageNameBytes];
  for (int r = 0; r < reducers; ++r) {
    const std::uint64_t batches =
        (loads[r] + workfiles::kBatchRecords - 1) / workfiles::kBatchRecords;
    for (std::uint64_t b = 0; b < batches; ++b) {
      workfiles::batch_file_name(name, sizeof name, r, static_cast<int>(b));
      names.push_back(base_of(name));
    }
    workfiles::suffle_file_name(name, sizeof name, r);
    names.push_back(base_of(name));
  }
  return names;
}

// Makes (when missing) and locks the run's work directory, and refuses the
// run, before any work, when its work files clearly do not fit there.
// *made tells whether the run made the directory.
WorkDir open_work_dir(const ChainOptions &opts, const std::vector<ChainInput> &inputs, bool *made) {
  WorkDir dir;
  Refusal refusal;
  if (lock_work_dir(opts.work_dir, &dir, made, &refusal) != 0) {
    fail(refusal.status, refusal.message);
  }
  const char *const name = work_dir_name(opts.work_dir);
  if (WorkSpace space; !check_work_space(dir.fd, inputs, opts.combine, opts.decompress, &space)) {
    // Nothing of the run stays behind: not even the directory it made.
    std::string ignored;
    remove_run_files(dir, name, {}, *made, &ignored);
    fail(kFailureStatus,
         "the work files need at least " + shown_bytes(space.need) + " in " + shell_quoted(name) +
             ", which has " + shown_bytes(space.avail) +
             " free; try it without --no-combine, or -T DIR on a disk with more room");
  }
  // The result and the chart are still to be opened.
  RunDescriptors held;
  held.plot = opts.plot != nullptr;
  held.map_files = opts.map_per_input ? static_cast<int>(inputs.size()) : 1;
  if (opts.reducers > 0) held.reducers = opts.reducers;
  if (long need = 0, limit = 0; !run_descriptors_fit(held, &need, &limit)) {
    std::string ignored;
    remove_run_files(dir, name, {}, *made, &ignored);
    fail(kFailureStatus, "the limit of open files (ulimit -n " + std::to_string(limit) +
                             ") is too low: the run needs at least " + std::to_string(need));
  }
  return dir;
}

// The bare names of the map files a run over ninputs inputs writes.
std::vector<std::string> map_file_names(const ChainOptions &opts, std::size_t ninputs) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < (opts.map_per_input ? ninputs : 1); ++i) {
    char name[workfiles::kMapStageNameBytes];
    map_output_name(name, sizeof name, opts.map_per_input, static_cast<int>(i));
    names.push_back(base_of(name));
  }
  return names;
}

// --clean: removes the files the run wrote in dir (the map files, and the
// batch and shuffle files the shuffle wrote from them; whatever else is in
// the directory stays), then the directory when the run made it and it is
// left empty.
void clean_work_dir(const ChainOptions &opts, const WorkDir &dir, bool made,
                    std::vector<std::string> suffle_files, const std::vector<std::string> &maps) {
  suffle_files.insert(suffle_files.end(), maps.begin(), maps.end());
  std::string why;
  if (remove_run_files(dir, work_dir_name(opts.work_dir), suffle_files, made, &why) != 0) {
    fail(kFailureStatus, why);
  }
}

// With -T DIR: the line that says the stages' "tmp/..." names are files
// of DIR, before the banners and before a stage's failure line. "" for
// ./tmp.
std::string work_dir_note(const char *chosen) {
  if (chosen == nullptr) return "";
  return error_message(kProgram,
                       "the work files named tmp/... are in " + shell_quoted(chosen) + " (-T)");
}

// Ends the run (status 2) when an input or an output is one of the run's
// own files, or an output is what the run reads (check_own_files).
void refuse_own_files(const ChainOptions &opts, const std::vector<ChainInput> &inputs,
                      bool to_stdout) {
  RunFiles own;
  own.dir = opts.work_dir;
  own.maps = true;
  own.per_input = opts.map_per_input;
  own.ninputs = inputs.size();
  own.batches = true;
  own.batch_files = INT_MAX;  // a reducer with more than one merge takes merges in passes
  own.shuffles = true;
  own.runs = true;
  own.reducers = opts.reducers > 0 ? opts.reducers : workfiles::kMaxReducers;
  own.aside = true;
  RunOutputs outputs;
  outputs.result = to_stdout ? nullptr : opts.output;
  outputs.plot = opts.plot;
  outputs.name_list = opts.files0_from;
  Refusal refusal;
  if (check_own_files(inputs, outputs, own, &refusal) != 0) fail(refusal.status, refusal.message);
}

// The console of a run on standard error, which standard output never
// shares (it carries the result or the listing): the stage banners with -v
// (a line for every input), coloured by the colour rule of standard error;
// the -T note and the word rule's line with them; the progress bar while
// standard error is a terminal, unless -q.
void set_up_console(const ChainOptions &opts, const std::string &dir_note) {
  const bool color = colors_for(opts.color, STDERR_FILENO, is_terminal);
  const bool banners = opts.verbose && !opts.quiet;
  setConsole(STDERR_FILENO, banners, color);
  setSummedFileLines(kEachFileLine);
  if (banners) {
    if (!dir_note.empty()) say(STDERR_FILENO, dir_note);
    say(STDERR_FILENO, word_rule_note(kProgram, opts));
  }
  if (!opts.quiet && is_terminal(STDERR_FILENO)) progress_display_start(STDERR_FILENO, color);
}

// The line that ends a successful run on standard error, unless -q.
void say_closing_line(const ChainOptions &opts, const ResultTally &tally, std::size_t ninputs,
                      const ResultFile &result, const timespec &start) {
  if (opts.quiet) return;
  RunSummary summary;
  summary.counts = tally_counts(tally);
  summary.inputs = ninputs;
  summary.seconds = stage_seconds(start, stage_clock());
  summary.result_label = result.label;
  say(STDERR_FILENO, closing_line(summary, colors_for(opts.color, STDERR_FILENO, is_terminal)));
}

// The run, as main runs it.
int run_chain(int argc, char **argv) {
  const timespec start = stage_clock();
  ensure_std_descriptors();
  fit_to_address_space();  // before any thread starts
  // A reader of the output that has gone (| head) ends the run as quietly
  // as it would end any program, its temporaries removed first.
  cleanup_install(erase_display_on_signal, true);
  set_locale_from_environment(program_name(kProgram));
  ChainOptions opts;
  char err[kErrorBytes];
  switch (parse_chain_args(argc, argv, &opts, err, sizeof err)) {
    case ParseResult::kHelp:
      say(STDOUT_FILENO, help_text(kProgram));
      return 0;
    case ParseResult::kVersion:
      say(STDOUT_FILENO, version_text(kProgram));
      return 0;
    case ParseResult::kError:
      usage_error(err);
    case ParseResult::kRun:
      break;
  }
  PlotFormat plot_format = PlotFormat::kPng;
  if (opts.plot != nullptr && !plot_format_of(opts.plot, &plot_format)) {
    usage_error("the plot file " + shell_quoted(opts.plot) + " must end in .png or .svg");
  }
  if (const std::string problem = word_rule_problem(opts); !problem.empty()) usage_error(problem);
  StopWords stop_words;
  load_stop_words(opts, &stop_words);

  // Another name of standard output is standard output: the result is not
  // replaced behind the shell's back. Standard output carries one thing.
  const bool to_stdout = names_standard_output(opts.output);
  if (const std::string both = standard_output_conflict(opts, to_stdout); !both.empty()) {
    usage_error(both);
  }
  if (to_stdout) opts.output = "-";

  std::vector<ChainInput> inputs;
  std::vector<SkippedInput> skipped;
  std::string why;
  OwnPlaces places;
  places.result = to_stdout ? nullptr : opts.output;
  places.plot = opts.plot;
  places.work_dir = work_dir_name(opts.work_dir);
  switch (collect_inputs(opts, argv + opts.first_input, opts.ninputs, places, &inputs, &skipped,
                         &why)) {
    case CollectResult::kOk:
      break;
    case CollectResult::kUsage:
      usage_error(why);
    case CollectResult::kUnreadable:
      fail(kFailureStatus, why);
  }
  say(STDERR_FILENO, skipped_report(kProgram, skipped, opts.verbose, opts.quiet));
  if (check_input_count(opts, inputs.size(), err, sizeof err) != 0) usage_error(err);

  refuse_own_files(opts, inputs, to_stdout);
  bool made_work_dir = false;
  const WorkDir work_dir = open_work_dir(opts, inputs, &made_work_dir);
  ResultOptions result_opts;
  result_opts.stream_dir_fd = work_dir.fd;
  ResultFile result;
  if (result_open(&result, opts.output, result_opts, &why) != 0) fail(kFailureStatus, why);
  ResultFile plot;
  if (opts.plot != nullptr) {
    ResultOptions plot_opts;
    plot_opts.allow_stream = false;  // a chart is a file; its directories are made as the result's
    plot_opts.noun = "plot";
    if (result_open(&plot, opts.plot, plot_opts, &why) != 0) {
      fail(errno == EINVAL ? kUsageStatus : kFailureStatus, why);
    }
  }
  const std::vector<std::string> old_maps = map_file_names(opts, inputs.size());
  retire_old_files(work_dir, old_maps);

  const std::string dir_note = work_dir_note(opts.work_dir);
  set_up_console(opts, dir_note);

  ChainRun run;
  run.threads = opts.threads > 0 ? opts.threads : default_threads();
  run.map_per_input = opts.map_per_input;
  run.rule = opts.letters;
  run.decompress = opts.decompress;
  run.combine = opts.combine;
  run.wd = work_dir;
  run.wd.partial = true;  // map and shuffle files appear under their names only when complete
  routing::ZeroedArray<std::uint64_t> counts = routing::zeroed_counts<std::uint64_t>();
  if (!counts) fail(kFailureStatus, "out of memory for the reducer plan");
  routing::LoadTable load;
  load.counts = counts.get();

  stage_progress::begin(stage_progress::kMap, input_bytes(inputs));
  MapReport report;
  if (const Status s = chain_map(run, &inputs, &load, &report); !s.ok()) {
    fail_stage(run, dir_note, s);
  }
  close_inputs(&inputs);
  if (!report.changed.empty()) {
    // Counting it would give a result of no version of the file; the
    // earlier result stays.
    chain_done(run);
    fail(kFailureStatus, shell_quoted(report.changed.front(), Quoting::kWhenNeeded) +
                             ": file changed as it was read");
  }
  const ReducerPlan plan = plan_reducers(load, opts.reducers);
  const std::vector<std::string> run_files = files_to_rewrite(load, plan.reducers);
  retire_old_files(work_dir, run_files);
  stage_progress::begin(stage_progress::kShuffle, static_cast<std::uint64_t>(report.records));
  const int nmappers = opts.map_per_input ? static_cast<int>(inputs.size()) : 1;
  if (const Status s = chain_shuffle(run, nmappers, plan.reducers); !s.ok()) {
    fail_stage(run, dir_note, s);
  }
  ResultTally tally = run_tally(opts, &stop_words);
  if (const Status s = chain_reduce(run, result.fd, plan.reducers, &tally); !s.ok()) {
    fail_stage(run, dir_note, s);
  }
  chain_done(run);
  stage_progress::end();
  progress_display_stop();
  if (tally.failed) fail(kFailureStatus, "out of memory for the listing of the words");
  const std::vector<WordCount> top = top_heap_ranked(&tally.top);
  // The chart is drawn and on disk before the result replaces the earlier
  // one: a chart that cannot be made leaves both as they were.
  if (opts.plot != nullptr) {
    draw_plot(opts, &plot, plot_format, tally, top, inputs);
    if (result_sync(&plot, &why) != 0) fail(kFailureStatus, why);
  }
  if (result_commit(&result, &why) != 0) fail(kFailureStatus, why);
  if (opts.plot != nullptr && result_commit(&plot, &why) != 0) fail(kFailureStatus, why);
  retired_files_wait();
  if (opts.top > 0 || opts.list_all) show_listing(opts, result, tally, top);
  if (opts.clean) clean_work_dir(opts, work_dir, made_work_dir, run_files, old_maps);
  say_closing_line(opts, tally, inputs.size(), result, start);
  if (const int code = consoleFailure(); code != 0 && !opts.quiet) {
    fail(kFailureStatus, std::string("write error: ") + std::strerror(code));
  }
  // The entries that could not be read were named on standard error; the
  // rest is counted, and the status says that not everything was.
  return any_unreadable(skipped) ? kFailureStatus : 0;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    return run_chain(argc, argv);
  } catch (const std::bad_alloc &) {
    progress_display_stop();
    exit_out_of_memory(program_name(kProgram), kFailureStatus);
  }
}
