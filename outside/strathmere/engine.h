// The download engine: tasks and their progress, and one engine thread that runs every
// transfer over libcurl's multi interface. Entry points call it from any thread and return at
// once; the engine thread alone touches transfers, files and curl handles.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "strathmere.h"

namespace ferrowin {
struct Sidecar;
}

namespace strathmere {

struct Task;
struct Transfer;

class Engine {
  public:
    static Engine& Instance();
    ~Engine();

    R Init(const StartParams* params);
    R Uninit();

    struct NewTask {
        std::string url, referer, description, folder, name;
        bool continued = false;
    };
    R Create(const NewTask& request, Id* id);
    R Start(Id id);
    R Stop(Id id);
    R Delete(Id id);
    R Query(Id id, TaskInfo* info);
    R FailureDetail(Id id, std::int32_t* code);
    R SetProxy(Id id, std::uint32_t slot, const ProxyRecord* proxy);
    R SetCookie(Id id, const std::string& cookie);
    R SetName(Id id, const std::string& name);
    // The download at `target` (a folder and name) is now of `url`: a task whose file lies
    // there (its partial file, or the sidecar kept of its completion) asks it from now on, and
    // the sidecar there names it. Only the download's own sidecar is rewritten: one made from
    // `from` (when given) or from the URL such a task had; anything else at its name stays,
    // and the call answers kWrongState.
    R ChangeUrl(const std::wstring& target, const std::optional<std::string>& from,
                const std::string& url, const std::string& referer);
    // Keeps a numeric setting of a task that the engine does not act on.
    R KeepTaskSetting(Id id, const char* key, std::int64_t value);
    bool HasTask(Id id);
    // Limit of the download rate shared by all transfers, bytes per second; 0 lifts it.
    void SetSpeedLimit(std::uint64_t bytes_per_second);

  private:
    Engine() = default;
    R Shutdown();
    enum class Command { kStart, kStop, kDelete };
    struct Order {
        Command command;
        std::shared_ptr<Task> task;
    };

    std::shared_ptr<Task> Find(Id id);  // under lock_
    // A name in the task's folder is free for `self` when no other unfinished task names it or
    // downloads into it and, with `files`, no file of that name, nor a partial file or sidecar of
    // it, lies there (the partial file `self` holds excepted). Under lock_.
    bool IsFreeName(const Task& self, const std::string& name, bool files);
    // `name` when it is free, else the first free "stem (n).ext"; empty when none is.
    std::string FreeName(const Task& self, const std::string& name, bool files);
    void Post(Command command, std::shared_ptr<Task> task);  // under lock_

    // Engine thread.
    void Run();
    // Sends the task's request: a continue of its partial file when `resume` holds, else a
    // download from the first byte. `known` is what a start over still knows of the file.
    void Begin(const std::shared_ptr<Task>& task, bool resume,
               const ferrowin::Sidecar* known = nullptr);
    // Before a request from the first byte: the partial file is emptied and its sidecar keeps
    // `known` (validators and size), so a stop, a kill or an end of the engine before the first
    // byte loses nothing known; with nothing known both are deleted. Only while the transfer
    // is the task's; false when the files cannot be written.
    bool KeepKnown(const Transfer& transfer, const ferrowin::Sidecar& known);
    void End(Transfer& transfer);
    void Abort(Id id);
    void Finish(Transfer& transfer, int result);
    // Ends the transfer and sends the task's next request: over from zero (which happens
    // once), or on from where the partial file ends.
    void BeginAgain(Transfer& transfer, bool resume);
    // Moves the whole partial file to a free name and marks the task succeeded.
    bool Complete(Transfer& transfer);
    // The whole partial file of `target` (of `whole.size` bytes, made under its validators)
    // takes a free name in the task's folder, never one a file lies at: its sidecar records
    // that name and the size first, so a run cut short from here on finds the file complete,
    // and stays until the task is deleted (Task::kept_sidecar). The task is then succeeded.
    // Under lock_.
    bool TakeWholeName(Task& task, const std::wstring& target, const ferrowin::Sidecar& whole);
    bool Decide(Transfer& transfer);
    // The transfer is still the task's: no stop, start or deletion came since it began.
    // Under lock_.
    static bool Current(const Transfer& transfer);
    // The latest answer is coded (gzip and the like) and decoded here: not kept as sent
    // (KeptAsSent of the body decoder), so its bytes are not those a range counts.
    static bool Encoded(const Transfer& transfer);
    // The latest answer's coding is kept as sent: the file's name or type says it is coded.
    static bool KeptAsSent(const Transfer& transfer);
    // The latest answer's validators and size agree with those the partial file was made
    // from, where those are known: only then is a continued answer joined to the partial file.
    // A validator kept and not told again is not proven the same, so it does not join.
    static bool SameFile(const Transfer& transfer);
    // The latest answer tells a file other than the one known: it sends a validator kept with
    // the partial file and other than it (the ETag compared with its "W/" set aside). One it
    // does not send is unknown, neither the same nor another.
    static bool Contradicts(const Transfer& transfer);
    // The whole file's size as the task already knows it for the answer of `transfer`: 0 when
    // none is known or the answer contradicts it (Contradicts).
    static std::uint64_t KnownSize(const Transfer& transfer);
    bool TakeTokens(std::size_t bytes);
    void Refill();
    void Fail(Transfer& transfer, std::int32_t code);

    static std::size_t OnWrite(char* data, std::size_t size, std::size_t count, void* context);
    static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* context);

    std::mutex lock_;
    bool initialised_ = false;
    bool stopping_ = false;
    Id next_id_ = 1;
    std::string ca_file_;  // host path
    std::map<Id, std::shared_ptr<Task>> tasks_;
    std::deque<Order> orders_;
    void* multi_ = nullptr;  // CURLM*, owned; created by Init, freed after the thread ends
    std::thread thread_;

    // Engine thread only.
    std::map<Id, std::unique_ptr<Transfer>> transfers_;
    std::atomic<std::uint64_t> limit_{0};
    std::uint64_t bucket_limit_ = 0;
    double tokens_ = 0;
    std::uint64_t refilled_at_ = 0;
};

}  // namespace strathmere
