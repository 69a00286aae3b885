#pragma once

// The failures users see, and the cancel event that long operations test. Everything
// else in the program builds on these, so they stay free of other project headers.

#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

namespace kestrova {

// What a sentence needs besides its code: file names, counts, sizes, in the order the area's
// table puts them in.
using FailureDetails = std::vector<std::string>;

// A code of failures: an enum of one area (the device cleanup's, the uploader's, ...) whose
// sentences the area's table gives through `sentence(code, details)`, found beside the enum.
template <class Code>
concept FailureCodeEnum = std::is_enum_v<Code> && requires(Code code, const FailureDetails& details) {
    { sentence(code, details) } -> std::convertible_to<std::string>;
};

// A failure shown to the user as its sentence (a complete Japanese sentence), and told apart
// by code by everything else: code branches on code() or is(), never on the text.
class ImportFailure : public std::runtime_error {
public:
    template <FailureCodeEnum Code>
    explicit ImportFailure(Code code, FailureDetails details = {})
        : std::runtime_error(sentence(code, details)),
          area_(typeid(Code)),
          value_(static_cast<int>(code)),
          details_(std::move(details)) {}

    // The code when it is one of `Code`'s, else absent.
    template <FailureCodeEnum Code>
    std::optional<Code> code() const {
        if (area_ != std::type_index(typeid(Code))) return std::nullopt;
        return static_cast<Code>(value_);
    }
    template <FailureCodeEnum Code>
    bool is(Code code) const {
        return this->code<Code>() == code;
    }
    const FailureDetails& details() const { return details_; }

private:
    std::type_index area_;
    int value_;
    FailureDetails details_;
};

// The failures every layer shares.
enum class CommonFailure {
    cancelled,   // a cancel event was set
    unexpected,  // a failure the code did not expect; no technical detail ever reaches the user
};
std::string sentence(CommonFailure code, const FailureDetails& details = {});

// Raised when a cancel event is set. Handlers that must let a cancel through catch it first.
class ImportCancelled : public ImportFailure {
public:
    ImportCancelled() : ImportFailure(CommonFailure::cancelled) {}
    // A cancel that the operation words in its own sentence (the device cleanup does).
    template <FailureCodeEnum Code>
    explicit ImportCancelled(Code code) : ImportFailure(code) {}
};

inline constexpr const char* MSG_CANCELLED = "処理を中止しました。";
inline constexpr const char* MSG_UNEXPECTED =
    "予期しない問題が発生しました。アプリを終了して、もう一度起動してください。解決しない場合は管理者に連絡してください。";

// Thread-safe flag set by the owner of a job and tested by its worker. Waits on it
// end as soon as it is set, so back-off sleeps and polls react at once.
class CancelEvent {
public:
    CancelEvent() = default;
    // Whoever saw the event set may destroy it at once: this waits for a set() still inside.
    ~CancelEvent();
    CancelEvent(const CancelEvent&) = delete;
    CancelEvent& operator=(const CancelEvent&) = delete;
    void set();
    void clear();
    bool is_set() const { return flag_.load(std::memory_order_acquire); }
    // Waits up to `timeout`; true when the event is (or becomes) set.
    bool wait_for(std::chrono::milliseconds timeout) const;

private:
    std::atomic<bool> flag_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
};

// Does nothing for an absent or clear event; throws ImportCancelled when it is set.
void check_cancelled(const CancelEvent* cancel_event);

}  // namespace kestrova
