// An unbounded first-in first-out channel with any number of senders and one
// receiver. Invariant: the receiver reports Disconnected only when the queue
// is empty and every sender is gone; a send after the receiver is gone hands
// the message back (returns false) and the sender drops it.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vorda {

template <typename T>
class Channel {
    struct State {
        std::mutex mutex;
        std::deque<T> queue;
        size_t senders = 0;
        bool receiver_alive = true;
    };

public:
    enum class RecvStatus { Message, Empty, Disconnected };

    class Sender {
    public:
        Sender() = default;
        explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) { add(); }
        Sender(const Sender& o) : state_(o.state_) { add(); }
        Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
        Sender& operator=(Sender o) noexcept {
            std::swap(state_, o.state_);
            return *this;
        }
        ~Sender() { release(); }

        // False when the receiver is gone; the message is dropped then.
        bool send(T message) {
            if (!state_) return false;
            std::unique_lock lock(state_->mutex);
            if (!state_->receiver_alive) {
                lock.unlock();
                return false;  // message destroyed here, outside the lock
            }
            state_->queue.push_back(std::move(message));
            return true;
        }
        void release() {
            if (!state_) return;
            {
                std::lock_guard lock(state_->mutex);
                --state_->senders;
            }
            state_.reset();
        }

    private:
        void add() {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        Receiver() = default;
        explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& o) noexcept {
            if (this != &o) {
                close();
                state_ = std::move(o.state_);
            }
            return *this;
        }
        ~Receiver() { close(); }

        // Never blocks.
        RecvStatus try_recv(std::optional<T>& out) {
            out.reset();
            if (!state_) return RecvStatus::Disconnected;
            std::lock_guard lock(state_->mutex);
            if (!state_->queue.empty()) {
                out.emplace(std::move(state_->queue.front()));
                state_->queue.pop_front();
                return RecvStatus::Message;
            }
            return state_->senders == 0 ? RecvStatus::Disconnected : RecvStatus::Empty;
        }

    private:
        void close() {
            if (!state_) return;
            std::deque<T> dropped;
            {
                std::lock_guard lock(state_->mutex);
                state_->receiver_alive = false;
                dropped.swap(state_->queue);
            }
            state_.reset();
        }
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> make() {
        auto s = std::make_shared<State>();
        return {Sender(s), Receiver(s)};
    }
};

}  // namespace vorda
