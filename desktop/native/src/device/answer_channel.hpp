#pragma once
// A one-shot channel from a request thread to its waiter. It carries at most
// one answer; when the sending end goes without having sent, the waiter sees
// the channel closed, which is how a thread that died is told from a slow one.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tessarel::device {

enum class WaitEnd { Answered, Closed, PeriodOver };

template <class Answer>
class AnswerChannel {
    struct Slot {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<Answer> answer;
        bool sender_gone = false;
        bool receiver_gone = false;
    };

public:
    class Sender {
    public:
        Sender(Sender&& other) noexcept = default;
        Sender& operator=(Sender&&) = delete;
        Sender(const Sender&) = delete;
        ~Sender() {
            if (!slot_) return;
            std::lock_guard lock(slot_->mutex);
            slot_->sender_gone = true;
            slot_->changed.notify_all();
        }

        // False, with the answer dropped, when the waiter is gone. Sending
        // twice keeps the first answer.
        bool send(Answer answer) {
            std::lock_guard lock(slot_->mutex);
            if (slot_->receiver_gone || slot_->answer) return false;
            slot_->answer = std::move(answer);
            slot_->changed.notify_all();
            return true;
        }

    private:
        friend class AnswerChannel;
        explicit Sender(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
        std::shared_ptr<Slot> slot_;
    };

    class Receiver {
    public:
        Receiver(Receiver&& other) noexcept = default;
        Receiver& operator=(Receiver&&) = delete;
        Receiver(const Receiver&) = delete;
        ~Receiver() {
            if (!slot_) return;
            std::lock_guard lock(slot_->mutex);
            slot_->receiver_gone = true;
            slot_->answer.reset();
        }

        // Sleeps until an answer comes, the sender goes, or `period` (none:
        // no limit) has passed; an answer counts over a closed channel.
        WaitEnd wait(std::optional<std::chrono::nanoseconds> period) {
            std::unique_lock lock(slot_->mutex);
            auto settled = [this] { return slot_->answer.has_value() || slot_->sender_gone; };
            if (period) {
                slot_->changed.wait_until(lock, std::chrono::steady_clock::now() + *period, settled);
            } else {
                slot_->changed.wait(lock, settled);
            }
            if (slot_->answer) return WaitEnd::Answered;
            return slot_->sender_gone ? WaitEnd::Closed : WaitEnd::PeriodOver;
        }

        // The answer, once `wait` said it came.
        Answer take() {
            std::lock_guard lock(slot_->mutex);
            return std::move(*slot_->answer);
        }

    private:
        friend class AnswerChannel;
        explicit Receiver(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
        std::shared_ptr<Slot> slot_;
    };

    static std::pair<Sender, Receiver> open() {
        auto slot = std::make_shared<Slot>();
        return {Sender(slot), Receiver(slot)};
    }
};

}  // namespace tessarel::device
