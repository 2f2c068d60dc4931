// A run's files, straightened and told: a pool of workers for the files
// named, one file at a time for a list that comes as it is written.
#include "untilt/batch.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "untilt/file_runs.h"
#include "untilt/plan.h"
#include "untilt/process.h"
#include "untilt/stop.h"
#include "untilt_page.h"

namespace untilt::cli {

size_t run_listed(const options& o, name_list& names, run_settings& rs, teller& t,
                  report_sink& report) {
    size_t taken = 0;
    engine_context engine;
    for (std::string name; !stop_signal && names.next(name);) {
        ++taken;
        options one = o;
        one.inputs = {name};
        std::vector<file_job> planned;
        rs.places.clear();
        // Standard input is the list here, not an image.
        std::string e = o.files_from == STANDARD_STREAM && name == STANDARD_STREAM
                            ? "standard input carries the list of inputs"
                            : plan(one, planned, rs.places);
        if (e.empty()) e = check_report(one, planned);
        if (!e.empty()) {
            planned.assign(1, file_job{});
            planned[0].input = name;
            planned[0].refusal = e;
        }
        file_done d = process_guarded(planned[0], rs, engine);
        const bool done = !d.abandoned;
        t.tell(d);
        // So that a caller reading the report knows when a file is over.
        if (done && report.stream) {
            errno = 0;
            report.write("\n");
        }
        t.flush();
    }
    if (names.error != 0)
        t.fail_run(message(o.files_from == STANDARD_STREAM ? "standard input" : o.files_from,
                           "cannot read the list of inputs: " + errno_text(names.error)));
    return taken;
}

void run_given(const options& o, const std::vector<file_job>& jobs, run_settings& rs, teller& t,
               const console& con) {
    std::vector<std::optional<file_done>> results(jobs.size());
    std::mutex lock;
    std::condition_variable changed;
    std::atomic<size_t> next{0};
    size_t finished = 0, workers_done = 0;
    const auto worker = [&] {
        engine_context engine;  // the engine's context, this thread's own
        for (size_t k; !stop_signal && (k = next++) < jobs.size();) {
            file_done d = process_guarded(jobs[k], rs, engine);
            const std::lock_guard<std::mutex> hold(lock);
            results[k] = std::move(d);
            ++finished;
            changed.notify_one();
        }
        const std::lock_guard<std::mutex> hold(lock);
        ++workers_done;
        changed.notify_one();
    };
    std::vector<std::thread> pool;
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t wanted = o.jobs > 0 ? static_cast<size_t>(o.jobs) : cores;
    const size_t workers = std::min(jobs.size(), wanted);
    // What -j leaves over when there are fewer files goes to a PDF's pages.
    rs.page_threads = std::max<size_t>(1, wanted / std::max<size_t>(1, workers));
    for (size_t k = 0; k < workers; ++k) pool.emplace_back(worker);

    const progress bar = {con.err_is_terminal && jobs.size() > 1 ? &con.err : nullptr, jobs.size()};
    size_t printed = 0, drawn = 0;
    bar.draw(0);  // at once, so even a batch that finishes quickly shows it
    std::unique_lock<std::mutex> hold(lock);
    while (printed < jobs.size()) {
        // A handler cannot wake this thread, so a stop is looked for now
        // and then.
        changed.wait_for(hold, std::chrono::milliseconds(50), [&] {
            return results[printed].has_value() || finished != drawn || workers_done == workers;
        });
        std::vector<file_done> ready;
        for (; printed < jobs.size() && results[printed]; ++printed)
            ready.push_back(std::move(*results[printed]));
        const size_t done = finished;
        // Once every worker has left, what was begun has its result.
        const bool over = workers_done == workers;
        hold.unlock();
        if (!ready.empty()) bar.clear();
        for (file_done& d : ready) t.tell(d);
        t.flush();
        if (over && printed < jobs.size()) {
            hold.lock();
            break;
        }
        if (printed < jobs.size()) bar.draw(done);
        drawn = done;
        hold.lock();
    }
    hold.unlock();
    for (std::thread& thread : pool) thread.join();
    bar.clear();
}

}  // namespace untilt::cli
