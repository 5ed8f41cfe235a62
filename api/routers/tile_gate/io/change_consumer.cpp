// The change consumer.
//
// It connects, listens on the feed's channel and tries the consumer lock;
// while another session holds it, it tries again every lock_retry seconds.
// Holding it, it takes the queue batch by batch, each in a transaction of its
// own: DELETE ... RETURNING the oldest rows, wait for the replicas to replay
// them (when any are named), do the cache work, NOTIFY kavu_feed_done with the
// batch's last id, COMMIT. A failure anywhere (Redis refusing, the database
// gone, the process killed) ends the session before the COMMIT, so the
// server rolls the DELETE back and the batch is taken again, by this worker
// after lock_retry seconds or by whichever worker gets the lock first.
#include "io/change_consumer.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "binding/module_globals.hpp"
#include "binding/names.hpp"
#include "bridge/async_function.hpp"
#include "bridge/bounded_wait.hpp"
#include "core/change_consumer.hpp"
#include "core/change_feed.hpp"
#include "io/change_feed.hpp"
#include "io/change_invalidation.hpp"

namespace kavu::tile_gate {

using bridge::Coro;
using bridge::param;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* RUN_DOC =
    "Consume the change feed until cancelled (see install_change_feed).\n\n"
    "database: an SQLAlchemy engine or session, a postgresql:// URL, or None for DATABASE_URL.\n"
    "One consumer of all that run against a database holds its advisory lock and drops the\n"
    "cached tiles of each queued change; the others wait and take over when it stops.\n"
    "Settings (environment, read when it starts): KAVU_FEED_POLL_INTERVAL, KAVU_FEED_LOCK_RETRY,\n"
    "KAVU_FEED_BATCH_SIZE, KAVU_FEED_REPLICAS, KAVU_FEED_REPLICA_WAIT.";

constexpr const char* START_DOC =
    "Start run_change_consumer(database) as a task of the running event loop and return the task\n"
    "(cancel it to stop the consumer; the module holds it until it ends).";

constexpr double REPLAY_POLL_SECONDS = 0.02;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

core::ConsumerSettings read_settings() {
    py::object environ = names::os().attr("environ");
    py::object to_float = bridge::builtin("float");
    core::ConsumerSettings settings = core::default_consumer_settings();
    for (const core::ConsumerSetting& setting : core::CONSUMER_SETTINGS) {
        const std::string name(setting.name);
        py::object text = environ.attr("get")(name);
        if (text.is_none()) continue;
        const double value = to_float(text).cast<double>();
        if (!core::valid_consumer_setting(setting, value))
            throw py::value_error(name + " must be a positive number, not " + to_str(py::repr(text)));
        settings.*setting.field = value;
    }
    settings.replicas = to_str(environ.attr("get")(std::string(core::REPLICAS_SETTING), ""));
    return settings;
}

Coro sleep(double seconds) {
    py::object slept = co_await names::asyncio().attr("sleep")(seconds);
    co_return slept;
}

// Waits until `wake` is set or `seconds` pass.
Coro wait_for_wake(py::object wake, double seconds) {
    bool timed_out = false;
    try {
        py::object woke = co_await bridge::bounded_wait(wake.attr("wait")(), seconds);
        (void)woke;
    } catch (py::error_already_set& e) {
        if (!e.matches(names::asyncio().attr("TimeoutError"))) throw;
        timed_out = true;
    }
    co_return py::bool_(!timed_out);
}

// Whether one replica (a DSN) has replayed `position`; a replica that cannot
// be asked has not.
Coro replica_replayed(std::string dsn, py::str position) {
    py::object replayed = py::bool_(false);
    py::object connection;
    try {
        py::object opened = co_await bridge::bounded_wait(connect_asyncpg(dsn, core::FEED_CONSUMER_APPLICATION), 1.0);
        connection = opened;
        py::object answer =
            co_await connection.attr("fetchval")(std::string(core::feed_replica_replayed_sql()), position);
        replayed = answer;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {
            if (connection) connection.attr("terminate")();
            throw;
        }
        log_warning(core::replica_unanswered_message(to_str(e.value())));
    }
    if (connection) connection.attr("terminate")();
    co_return replayed;
}

// Waits, at most settings.replica_wait seconds, until the standbys (or the
// replicas named) have replayed `position`; past the bound, a warning.
Coro wait_for_replicas(py::object connection, py::str position, core::ConsumerSettings settings) {
    const bool of_primary = settings.replicas == core::REPLICAS_OF_PRIMARY;
    const std::vector<std::string> dsns =
        of_primary ? std::vector<std::string>{} : core::replica_dsns(settings.replicas);
    std::vector<std::size_t> pending;  // indices into dsns
    for (std::size_t i = 0; i < dsns.size(); ++i) pending.push_back(i);
    const Clock::time_point start = Clock::now();
    for (;;) {
        if (of_primary) {
            py::object answer =
                co_await connection.attr("fetchval")(std::string(core::feed_standbys_replayed_sql()), position);
            if (answer.cast<bool>()) break;
        } else {
            std::vector<std::size_t> lagging;
            for (std::size_t i : pending) {
                py::object replayed = co_await replica_replayed(dsns[i], position);
                if (!replayed.cast<bool>()) lagging.push_back(i);
            }
            pending = lagging;
            if (pending.empty()) break;
        }
        if (seconds_since(start) >= settings.replica_wait) {
            // Replicas by their place in the setting: a DSN may carry a password.
            std::string who = of_primary ? std::string("a standby") : std::string();
            for (std::size_t i : pending)
                who += (who.empty() ? "replica " : ", replica ") + std::to_string(i + 1) + " of " +
                       std::to_string(dsns.size());
            log_warning(core::replica_wait_exceeded_message(settings.replica_wait, who));
            break;
        }
        py::object slept = co_await sleep(REPLAY_POLL_SECONDS);
        (void)slept;
    }
    co_return py::none();
}

std::optional<std::vector<core::Extent>> extents_of(py::handle value) {
    if (value.is_none()) return std::nullopt;
    std::vector<core::Extent> extents;
    for (py::handle box : value) {
        py::sequence b = py::reinterpret_borrow<py::sequence>(box);
        extents.push_back({b[0].cast<double>(), b[1].cast<double>(), b[2].cast<double>(), b[3].cast<double>()});
    }
    return extents;
}

// One batch in one transaction; returns how many queue rows it took (0: the queue is empty).
Coro consume_batch(py::object connection, core::ConsumerSettings settings) {
    const Clock::time_point start = Clock::now();
    // Repeatable read, and the WAL position as its first statement: every
    // change the batch can see committed before that position.
    py::object transaction = connection.attr("transaction")(py::arg("isolation") = "repeatable_read");
    py::object started = co_await transaction.attr("start")();
    (void)started;
    py::object position = py::none();
    if (!settings.replicas.empty()) {
        py::object inserted = co_await connection.attr("fetchval")(std::string(core::feed_wal_position_sql()));
        position = inserted;
    }
    py::object rows = co_await connection.attr("fetch")(core::feed_batch_sql(),
                                                        py::int_(static_cast<long long>(settings.batch_size)));
    const std::size_t count = py::len(rows);
    if (count == 0) {
        py::object rolled_back = co_await transaction.attr("rollback")();
        (void)rolled_back;
        co_return py::int_(0);
    }
    std::vector<core::QueuedChange> batch;
    py::object last_id = py::int_(0);
    double oldest = 0;
    for (py::handle row : rows) {
        batch.push_back(core::QueuedChange{to_str(row["layer"]), extents_of(row["extents"])});
        py::object id = row["id"];
        if (id > last_id) last_id = id;
        const double queued = row["queued_at"].cast<double>();
        if (oldest == 0 || queued < oldest) oldest = queued;
    }
    if (!position.is_none()) {
        py::object waited = co_await wait_for_replicas(connection, py::str(position), settings);
        (void)waited;
    }
    std::string layers;
    py::object dropped = py::int_(0);
    for (const core::LayerWork& work : core::cache_work(batch)) {
        layers += (layers.empty() ? "" : ", ") + work.layer;
        py::object removed = co_await invalidate_layer_changes(work);
        dropped = dropped + removed;
    }
    py::object notified = co_await connection.attr("execute")(core::feed_done_notify_sql(), py::str(last_id));
    (void)notified;
    py::object committed = co_await transaction.attr("commit")();
    (void)committed;
    const double now = py::module_::import("time").attr("time")().cast<double>();
    log_info(core::consumer_batch_message(count, layers, to_str(dropped), seconds_since(start) * 1000.0, now - oldest));
    co_return py::int_(count);
}

// Takes the lock (waiting for it as long as another session holds it), then consumes for good.
Coro hold_lock_and_consume(py::object connection, core::ConsumerSettings settings) {
    py::object wake = names::asyncio().attr("Event")();
    py::object set_wake = wake.attr("set");
    // asyncpg calls a listener with (connection, pid, channel, payload).
    bridge::FunctionImpl wake_up = [set_wake](std::vector<py::object>&) -> py::object { return set_wake(); };
    py::object on_notify = bridge::make_function(
        bridge::FunctionInfo{module(), "_wake_change_consumer", "", nullptr}, bridge::FunctionKind::Plain,
        {param("connection"), param("pid"), param("channel"), param("payload")}, wake_up);
    py::object listening = co_await connection.attr("add_listener")(std::string(core::FEED_CHANNEL), on_notify);
    (void)listening;
    bool said_waiting = false;
    for (;;) {
        py::object got = co_await connection.attr("fetchval")(core::feed_try_lock_sql());
        if (got.cast<bool>()) break;
        if (!said_waiting) log_info(core::consumer_waiting_message(settings.lock_retry));
        said_waiting = true;
        py::object slept = co_await sleep(settings.lock_retry);
        (void)slept;
    }
    log_info(core::consumer_holds_lock_message());
    for (;;) {
        wake.attr("clear")();
        for (;;) {
            py::object taken = co_await consume_batch(connection, settings);
            if (taken.cast<long long>() == 0) break;
        }
        py::object woke = co_await wait_for_wake(wake, settings.poll_interval);
        (void)woke;
    }
    co_return py::none();
}

Coro run_change_consumer(py::object database) {
    const std::string dsn = database_dsn(database);
    const core::ConsumerSettings settings = read_settings();
    for (;;) {
        py::object connection, failure;
        try {
            py::object opened = co_await connect_asyncpg(dsn, core::FEED_CONSUMER_APPLICATION);
            connection = opened;
            py::object ended = co_await hold_lock_and_consume(connection, settings);
            (void)ended;
        } catch (py::error_already_set& e) {
            // Ending the session rolls back an unfinished batch and frees the lock.
            if (connection) connection.attr("terminate")();
            if (!e.matches(PyExc_Exception)) throw;  // cancellation
            failure = e.value();
        }
        log_warning(core::consumer_failed_message(to_str(failure), settings.lock_retry));
        py::object slept = co_await sleep(settings.lock_retry);
        (void)slept;
    }
    co_return py::none();
}

py::object start_change_consumer(py::object database) {
    py::object task = names::asyncio().attr("ensure_future")(names::run_change_consumer()(database));
    py::object running = names::_change_consumers();
    running.attr("add")(task);
    task.attr("add_done_callback")(running.attr("discard"));
    return task;
}

}  // namespace

void define_change_consumer(py::module_& m) {
    py::object none = py::none();
    m.attr(names::_change_consumers.name) = py::set();
    bridge::publish_async(m, "run_change_consumer", RUN_DOC, &run_change_consumer, {param("database", {}, none)});
    bridge::publish(m, "start_change_consumer", START_DOC, &start_change_consumer, {param("database", {}, none)});
}

}  // namespace kavu::tile_gate
