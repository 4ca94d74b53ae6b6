// Bodies of the earnings-call commands: board, detail, transcript and document.
#pragma once

#include "commands/adapter.hpp"
#include "kova/domain/earnings_calls.hpp"

namespace kova::app::commands {

async::Task<Result<domain::EarningsCallsBoard>> get_earnings_calls_board(Context& ctx);
async::Task<Result<domain::EarningsCallDetail>> get_earnings_call_detail(Context& ctx,
                                                                        const domain::EarningsCallDetailRequest& request);
async::Task<Result<domain::EarningsCallTranscript>> get_earnings_call_transcript(
    Context& ctx, const domain::EarningsCallTranscriptRequest& request);
// Answers the full path of the saved PDF as a JSON string.
async::Task<Result<std::string>> fetch_earnings_call_document(Context& ctx,
                                                              const domain::EarningsCallDeckRequest& request);

}  // namespace kova::app::commands
