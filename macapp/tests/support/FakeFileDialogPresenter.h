#pragma once
// A FileDialogPresenter for tests: records every request it is handed and
// answers from a queue of scripted answers, then from an answer function
// ("cancelled" with the request's index unless told otherwise). While held,
// it keeps every answer back as an open dialog would, until released.

#include "Foundation/FileDialogPresenter.h"

#include <QCoro/QCoroTimer>

#include <chrono>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

class FakeFileDialogPresenter {
public:
    using AnswerFunction =
        std::function<NativeFileDialogResponse(const NativeFileDialogRequest &, const WinePathMapper &)>;

    // The presenter to hand to the server; it shares this fake's script and
    // record, and may outlive the fake.
    FileDialogPresenter presenter() const
    {
        return [state = m_state](NativeFileDialogRequest request, WinePathMapper pathMapper) {
            return answer(state, std::move(request), std::move(pathMapper));
        };
    }

    void enqueue(NativeFileDialogResponse response) { m_state->queued.push_back(std::move(response)); }
    void answerWith(AnswerFunction function) { m_state->function = std::move(function); }

    void hold() { m_state->held = true; }
    void release() { m_state->held = false; }

    const std::vector<NativeFileDialogRequest> &requests() const { return m_state->requests; }
    const std::vector<WinePathMapper> &pathMappers() const { return m_state->pathMappers; }
    // Requests that have been handed over and not yet answered.
    int openDialogs() const { return m_state->open; }

private:
    struct State {
        std::deque<NativeFileDialogResponse> queued;
        AnswerFunction function;
        bool held = false;
        int open = 0;
        std::vector<NativeFileDialogRequest> requests;
        std::vector<WinePathMapper> pathMappers;
    };

    static QCoro::Task<NativeFileDialogResponse> answer(std::shared_ptr<State> state, NativeFileDialogRequest request,
                                                        WinePathMapper pathMapper)
    {
        // A held answer is looked for often enough that a test never notices.
        constexpr std::chrono::milliseconds kHeldPollMs{5};

        state->requests.push_back(request);
        state->pathMappers.push_back(pathMapper);
        ++state->open;
        while (state->held)
            co_await QCoro::sleepFor(kHeldPollMs);
        --state->open;

        if (!state->queued.empty()) {
            NativeFileDialogResponse response = std::move(state->queued.front());
            state->queued.pop_front();
            co_return response;
        }
        if (state->function)
            co_return state->function(request, pathMapper);
        NativeFileDialogResponse cancelled;
        cancelled.status = QStringLiteral("cancelled");
        cancelled.filterIndex = request.filterIndex;
        co_return cancelled;
    }

    std::shared_ptr<State> m_state = std::make_shared<State>();
};
