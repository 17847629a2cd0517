// The one rule that turns an adapter's OKAY or FAIL into its reply text,
// with one row per channel for what differs.
//
// OKAY: its payload - on rows that name the commands whose OKAY carries a
// text, only for those (none for the others); without one, the row's
// empty-OKAY text for the command (none when the row has no such texts).
// FAIL: the row's fixed text for its one fixed command; otherwise its
// payload; without one, "Unkonow Error" - except the damaged-frame report
// (0xFFF0) on rows that name its own text: "" on the message channels (no
// text, so that the reply path repeats the request instead of reporting a
// fault), "Data Frame CRC Error" on the ECU simulation.
// A reply has text when the text is not empty.
#pragma once

#include <cstdint>
#include <string>

namespace tl {

struct ReplyTextRule {
  // Text of an OKAY without payload for a command ("" for none); null: none.
  std::string (*emptyOkayText)(uint32_t command);
  // Whether an OKAY of a command carries its payload as text; null: every
  // OKAY does.
  bool (*okayCarriesText)(uint32_t command);
  // A FAIL of this command always reads fixedFailText (0 / null: no such).
  uint32_t fixedFailCommand;
  const char* fixedFailText;
  // Text of a damaged-frame FAIL (0xFFF0) without payload; null: the
  // unknown-error text.
  const char* damagedFrameText;
};

// The rows: adapter channel 0xF001, CAN, ISO 15765, J1939, ISO 9141, ECU
// simulation, and the CH32V307 adapter's vendor commands (an OKAY carries
// text only for 0x4004, 0x5004 and 0x6003).
extern const ReplyTextRule kAdapterReplyTexts;
extern const ReplyTextRule kCanReplyTexts;
extern const ReplyTextRule kIsoReplyTexts;
extern const ReplyTextRule kJ1939ReplyTexts;
extern const ReplyTextRule kKlineReplyTexts;
extern const ReplyTextRule kEcuSimReplyTexts;
extern const ReplyTextRule kCh32ReplyTexts;

// The reply text of an OKAY or FAIL under a row's rule. Any other tag: "".
std::string ReplyText(const ReplyTextRule& rule, uint32_t tag, uint32_t command,
                      const uint8_t* payload, uint32_t length);

}  // namespace tl
