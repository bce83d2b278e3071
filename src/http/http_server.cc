#include "http/http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "http/memory_budget.h"
#include "http/session.h"
#include "http/session_parts.h"
#include "http/session_registry.h"
#include "http/socket_setup.h"
#include "output/line_sink.h"

namespace pm::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using internal::Session;
using internal::SessionRegistry;
using internal::Shared;
using internal::TlsStream;
using tcp = asio::ip::tcp;

// One io_context per I/O thread, as an event-loop-per-core server does: each
// connection lives on one thread for its whole life, so its handlers need no
// strand and the threads share no queue.
using Loops = std::vector<std::unique_ptr<asio::io_context>>;

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(Loops& loops, tcp::acceptor acceptor, const Shared& shared)
      : loops_(loops), acceptor_(std::move(acceptor)), shared_(shared), retry_(*loops[0]) {}

  void Accept() {
    if (stopping_) return;
    // At the connection limit, wait for connections to close (as nginx does)
    // instead of taking the descriptors the database pool needs: new clients
    // wait in the listen queue meanwhile. While one waits there, the
    // connection idle the longest is closed for it, so that idle ones
    // cannot keep the places from clients with requests.
    if (shared_.open_connections.load() >= shared_.max_connections) {
      if (ClientWaiting()) (void)shared_.sessions.CloseLongestIdle();
      retry_.expires_after(std::chrono::milliseconds(20));
      retry_.async_wait([self = shared_from_this()](beast::error_code) { self->Accept(); });
      return;
    }
    asio::io_context& loop = *loops_[next_++ % loops_.size()];
    acceptor_.async_accept(loop,
                           beast::bind_front_handler(&Listener::OnAccept, shared_from_this()));
  }

  Status result() const { return result_; }

  // Whether the listen queue holds a connection, without taking it.
  bool ClientWaiting() {
    pollfd p{acceptor_.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
  }

  // Accepts no more. The connections the kernel has completed already are
  // taken and served first: their clients may have sent a whole request, and
  // closing the listening socket would reset them.
  void StopAccepting() {
    stopping_ = true;
    retry_.cancel();
    beast::error_code ec;
    acceptor_.cancel(ec);
    acceptor_.non_blocking(true, ec);
    while (!ec) {
      tcp::socket socket(*loops_[next_++ % loops_.size()]);
      acceptor_.accept(socket, ec);
      if (!ec) StartSession(std::move(socket));
    }
    acceptor_.close(ec);
  }

 private:
  void OnAccept(beast::error_code ec, tcp::socket socket) {
    if (stopping_) {
      if (!ec) StartSession(std::move(socket));
      return;
    }
    if (ec) {
      // Out of descriptors or a connection reset before accept: wait, go on.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
          ec == asio::error::no_memory) {
        retry_.expires_after(std::chrono::milliseconds(50));
        retry_.async_wait([self = shared_from_this()](beast::error_code) { self->Accept(); });
        return;
      }
      result_ = UnavailableError(ec.message());
      for (auto& loop : loops_) loop->stop();
      return;
    }
    StartSession(std::move(socket));
    Accept();
  }

  void StartSession(tcp::socket socket) {
    beast::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    if (shared_.options.tls) {
      std::make_shared<Session<TlsStream>>(std::move(socket), shared_)->Start();
    } else {
      std::make_shared<Session<beast::tcp_stream>>(std::move(socket), shared_)->Start();
    }
  }

  Loops& loops_;
  tcp::acceptor acceptor_;
  const Shared& shared_;
  asio::steady_timer retry_;
  size_t next_ = 0;
  Status result_;
  bool stopping_ = false;
};

// The stop on a signal, on the first loop (with the listener): the first
// signal stops accepting and asks every session to close when idle; serving
// stops when the last session has closed, when the drain time has passed,
// or on a second signal, whichever comes first.
class Drain {
 public:
  Drain(Loops& loops, Listener& listener, SessionRegistry& sessions,
        const std::atomic<size_t>& open_connections, const ServerOptions::Stop& options)
      : loops_(loops),
        listener_(listener),
        sessions_(sessions),
        open_connections_(open_connections),
        options_(options),
        signals_(*loops[0]),
        deadline_(*loops[0]) {
    for (int signal : options.signals) {
      beast::error_code ec;
      signals_.add(signal, ec);
    }
    WaitForSignal();
  }

  // After every thread has been joined; sessions destroyed later with the
  // loops must not reach this.
  ~Drain() { gone_->store(true); }

 private:
  void WaitForSignal() {
    signals_.async_wait([this](beast::error_code ec, int signal) {
      if (ec) return;
      if (signal_ != 0) return Finish(true);
      signal_ = signal;
      WaitForSignal();
      Begin();
    });
  }

  void Begin() {
    if (options_.on_signal) options_.on_signal(signal_);
    sessions_.MarkStopping();
    listener_.StopAccepting();
    deadline_.expires_after(options_.drain_time);
    deadline_.async_wait([this](beast::error_code ec) {
      if (!ec) Finish(false);
    });
    // From any thread, and also from the teardown once this is gone.
    sessions_.Stop([this, gone = gone_] {
      if (!gone->load()) asio::post(*loops_[0], [this] { Finish(false); });
    });
  }

  // The request log lines the loops keep for their next pass go out before
  // on_stopped, which may leave the process at once. This runs on the first
  // loop; each other loop flushes on its own thread, after the handlers queued
  // before (a loop that does not get to it within a second keeps its lines).
  void FlushLoopsLines() {
    output::DeferredLines::FlushThisThread();
    std::vector<std::shared_ptr<std::promise<void>>> flushed;
    for (size_t i = 1; i < loops_.size(); ++i) {
      auto done = std::make_shared<std::promise<void>>();
      flushed.push_back(done);
      asio::post(*loops_[i], [done] {
        output::DeferredLines::FlushThisThread();
        done->set_value();
      });
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (auto& done : flushed) (void)done->get_future().wait_until(until);
  }

  void Finish(bool second_signal) {
    if (finished_.exchange(true)) return;
    deadline_.cancel();
    signals_.cancel();
    const ServerOptions::Stop::Report report{signal_, second_signal, open_connections_.load()};
    FlushLoopsLines();
    if (options_.on_stopped) options_.on_stopped(report);
    for (auto& loop : loops_) loop->stop();
  }

  Loops& loops_;
  Listener& listener_;
  SessionRegistry& sessions_;
  const std::atomic<size_t>& open_connections_;
  const ServerOptions::Stop& options_;
  asio::signal_set signals_;
  asio::steady_timer deadline_;
  int signal_ = 0;
  std::atomic<bool> finished_{false};
  std::shared_ptr<std::atomic<bool>> gone_ = std::make_shared<std::atomic<bool>>(false);
};

// Runs an I/O thread's loop. The lines its requests log are written once per
// pass of the loop (after the handlers that were ready), not once per request.
void RunLoop(asio::io_context& loop) {
  output::DeferredLines deferred([&loop, &deferred] {
    asio::post(loop, [&deferred] { deferred.Flush(); });
  });
  loop.run();
}

}  // namespace

Status Serve(const Router& router, uint16_t port, const ServerOptions& options) {
  // Declared in the order of their lifetimes, longest first, so that nothing
  // is destroyed while something still refers to it. A session refers to
  // `shared` and the worker pool, and its socket to a loop; the loops' queues
  // and the pool's queue hold sessions. The pool is emptied and joined before
  // Serve returns, so when the loops are destroyed, with the last sessions in
  // their queues, the pool and `shared` are still there.
  MapLargeBlocksApart();
  const size_t descriptors = RaiseOpenFileLimit();
  const size_t reserved = static_cast<size_t>(std::max(0, options.reserved_descriptors));
  size_t max_connections = descriptors > reserved ? descriptors - reserved : 1;
  if (options.max_connections > 0) max_connections = std::min(max_connections, options.max_connections);
  MemoryBudget budget(options.memory_budget_bytes, options.metrics);
  std::atomic<size_t> open_connections{0};
  SessionRegistry sessions;
  asio::thread_pool workers(static_cast<size_t>(options.worker_threads));
  const Shared shared{router, options, workers, budget, open_connections, max_connections,
                      sessions};
  const int threads_wanted = std::max(1, options.io_threads);
  Loops loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  for (int i = 0; i < threads_wanted; ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    keep_running.push_back(asio::make_work_guard(*loops.back()));
  }
  auto acceptor = Listen(*loops[0], options.address, port);
  if (!acceptor) return std::unexpected(acceptor.error());

  auto listener = std::make_shared<Listener>(loops, std::move(*acceptor), shared);
  if (options.on_listening) options.on_listening();
  listener->Accept();
  std::optional<Drain> drain;
  if (!options.stop.signals.empty()) {
    drain.emplace(loops, *listener, sessions, open_connections, options.stop);
  }

  std::vector<std::thread> threads;
  for (size_t i = 1; i < loops.size(); ++i) {
    threads.emplace_back([loop = loops[i].get()] { RunLoop(*loop); });
  }
  RunLoop(*loops[0]);
  for (auto& t : threads) t.join();
  // The requests already queued for a worker run and are answered, as their
  // sockets are still open, instead of being discarded: a discarded task
  // would be destroyed only with the pool, after the loops its session's
  // socket belongs to. They start nothing new, as the loops that would run
  // their next steps have stopped.
  workers.join();
  return listener->result();
}

}  // namespace pm::http
