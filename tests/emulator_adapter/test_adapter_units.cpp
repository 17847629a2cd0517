// The adapter model's building blocks on their own: key derivation, packed
// and received records, filters, ECU script, device information.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "emulator/adapter.h"
#include "emulator/adapter_cli.h"
#include "emulator/adapter_can.h"
#include "emulator/adapter_keycalc.h"

using namespace tlemu;

namespace {

// Each int is cast to uint8_t, so the tests can write byte lists as plain ints; a value above 255
// keeps only its low byte, for example 0x1FF becomes 0xFF.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}


}  // namespace

// ------------------------------------------------------------ key derivation

TEST(AdapterKey, Crc64StepUsesMsbFirstTableWithRightShift) {
  // From 0, one byte 0x01 selects entry 1 of the table: the polynomial.
  const uint8_t one = 1;
  EXPECT_EQ(EmuTextCrc64(0, &one, 1), 0x42F0E1EBA9EA3693ull);
  // The handshake text's checksum from the shared initial value.
  const std::string text = "TestHandshake";
  // The text's chars are reinterpreted as unsigned bytes; the full 64-bit result is compared, so
  // any change to the table, the shift direction or the starting value changes this known answer.
  EXPECT_EQ(EmuTextCrc64(0x558A4E6523234337ull, reinterpret_cast<const uint8_t*>(text.data()),
                         text.size()),
            0x09047AAD3CC1E496ull);
}

// These are the published RIPEMD-160 digests of "abc" and of the empty message; HexText prints
// uppercase, as the expected strings show.
TEST(AdapterKey, Ripemd160KnownAnswers) {
  const std::string abc = "abc";
  auto d = EmuRipemd160(reinterpret_cast<const uint8_t*>(abc.data()), abc.size());
  EXPECT_EQ(HexText(d.data(), d.size()), "8EB208F7E05D987A9B044A8E98C6B087F15A0BFC");
  // A null pointer with length 0 must be accepted and hash as the empty message.
  d = EmuRipemd160(nullptr, 0);
  EXPECT_EQ(HexText(d.data(), d.size()), "9C1185A5C5E9FC54612808977EE8F548B2258D31");
}

// For each case, EmuKeyBlock turns the text alone into a 16-byte block (32 hex characters), and
// EmuDeriveKey turns text and seed into an 8-byte key; the second key is the one the handshake
// test in the model suite expects for the same text and seed.
TEST(AdapterKey, BlockAndKeyKnownAnswers) {
  struct Case {
    std::string text;
    Bytes seed;
    std::string block;
    std::string key;
  } cases[] = {
      // An empty text keeps the default block.
      {"", B({1, 2, 3, 4, 5, 6, 7, 8}), "08BA36D6B93F37D50B0A2B493D8239A7", "31C29905D7E152B5"},
      {"TestHandshake", B({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}),
       "96E4C13CAD7A040925C9E0C1174C190E", "042EEC446843C5C6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto block = EmuKeyBlock(c.text);
    EXPECT_EQ(HexText(block.data(), block.size()), c.block);
    const Bytes key = EmuDeriveKey(c.text, c.seed.data(), c.seed.size());
    EXPECT_EQ(HexText(key.data(), key.size()), c.key);
  }
  // A seed of length 0, or of 21 bytes, gives an empty key instead of a short or truncated one,
  // while the 8-byte seeds above give 8-byte keys.
  EXPECT_TRUE(EmuDeriveKey("x", nullptr, 0).empty());
  Bytes seed(21, 0);
  EXPECT_TRUE(EmuDeriveKey("x", seed.data(), 21).empty());
}

TEST(AdapterKey, HexText) {
  Bytes out;
  // Upper and lower case hex digits are both accepted.
  EXPECT_TRUE(ParseHexText("00ff7A", out));
  EXPECT_EQ(out, B({0x00, 0xFF, 0x7A}));
  // An odd length, a non-hex character and an embedded space are each refused.
  for (const char* bad : {"0", "0G", "12 4", "xyz1"}) {
    EXPECT_FALSE(ParseHexText(bad, out)) << bad;
    // A refused string leaves out empty, so a caller never works with a partial result.
    EXPECT_TRUE(out.empty());
  }
}

// ------------------------------------------------------------ packed records

TEST(AdapterRecords, PackedBatchRoundTrip) {
  // Each record is a 29-byte header followed by its data, so two records carrying 7 and 4 data
  // bytes come to 29 + 7 + 29 + 4 = 69 bytes.
  Bytes payload = PackMsg(5, kKindBatch, 5, 0, 0, 0, B({0, 0, 7, 0xE0, 2, 0x10, 3}));
  const Bytes second = PackMsg(5, kKindBatch, 5, 0, 0x100, 0, B({0x18, 0xDA, 0x10, 0xF1}));
  payload.insert(payload.end(), second.begin(), second.end());
  ASSERT_EQ(payload.size(), 29u + 7 + 29 + 4);
  // Layout of the first record: protocol, kind, length = DataSize + 24.
  EXPECT_EQ(payload[0], 5);
  EXPECT_EQ(payload[1], 0);
  EXPECT_EQ(payload[2], kKindBatch);
  // The length word is DataSize + 24: 7 + 24 = 31 in byte 3, with byte 4 holding 0.
  EXPECT_EQ(payload[3], 31);
  EXPECT_EQ(payload[4], 0);

  std::vector<PackedMsg> msgs;
  std::string problem;
  ASSERT_TRUE(ParsePackedMsgs(payload, msgs, problem)) << problem;
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].dataSize, 7u);
  EXPECT_EQ(msgs[0].data, B({0, 0, 7, 0xE0, 2, 0x10, 3}));
  // The second record's tx flags (0x100) survive packing and parsing.
  EXPECT_EQ(msgs[1].txFlags, 0x100u);
  EXPECT_EQ(msgs[1].data, B({0x18, 0xDA, 0x10, 0xF1}));
}

// Every damaged payload must be refused with a non-empty problem text; none may yield a partial
// list of records.
TEST(AdapterRecords, PackedRecordsFromOutsideAreBoundsChecked) {
  const Bytes good = PackMsg(5, kKindBatch, 5, 0, 0, 0, B({0, 0, 1, 0x23, 9}));
  struct Case {
    const char* name;
    Bytes payload;
  };
  std::vector<Case> cases;
  // Twenty bytes is shorter than the 29-byte header.
  cases.push_back({"cut header", Bytes(good.begin(), good.begin() + 20)});
  cases.push_back({"cut data", Bytes(good.begin(), good.end() - 1)});
  Bytes huge = good;
  huge[21] = 0xF0;  // DataSize 0xFFFFFFF0: must not wrap around
  huge[22] = huge[23] = huge[24] = 0xFF;
  cases.push_back({"huge data size", huge});
  Bytes wrongLen = good;
  // The length word must equal DataSize + 24, here 5 + 24 = 29, so 30 is refused.
  wrongLen[3] = 30;
  cases.push_back({"length word disagrees", wrongLen});
  Bytes trailing = good;
  // A byte left over after the last whole record is an error, not ignored.
  trailing.push_back(5);
  cases.push_back({"trailing byte", trailing});
  for (const Case& c : cases) {
    std::vector<PackedMsg> msgs;
    std::string problem;
    EXPECT_FALSE(ParsePackedMsgs(c.payload, msgs, problem)) << c.name;
    EXPECT_FALSE(problem.empty()) << c.name;
  }
}

TEST(AdapterRecords, ReceivedRecordLayout) {
  CanFrame f;
  f.id = 0x18DAF110;
  f.extended = true;
  f.data = B({0x02, 0x10, 0x03});
  Bytes out;
  AppendRxRecord(f, out);
  // The record is 20 bytes: a flag word (1 for a 29-bit id), the id little-endian (0x18DAF110
  // becomes 10 F1 DA 18), a length byte, up to eight data bytes, then zero padding.
  EXPECT_EQ(out, B({1, 0, 0, 0, 0x10, 0xF1, 0xDA, 0x18, 3, 2, 0x10, 3, 0, 0, 0, 0, 0, 0, 0, 0}));

  // Records cut at 20 bytes; a length byte above 8 reads as 8.
  Bytes payload = RawRxRecord(0, 0x7E8, 12, B({1, 2, 3, 4, 5, 6, 7, 8}));
  const Bytes second = RawRxRecord(1, 0x123, 2, B({9, 9}));
  payload.insert(payload.end(), second.begin(), second.end());
  // These five bytes are too few for a third record and are dropped.
  payload.insert(payload.end(), 5, 0xEE);  // partial record
  const auto frames = ParseRxRecords(payload);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].id, 0x7E8u);
  EXPECT_FALSE(frames[0].extended);
  EXPECT_EQ(frames[0].data.size(), 8u);
  EXPECT_TRUE(frames[1].extended);
  // J2534Data puts the id big-endian in four bytes ahead of the data: 0x123 gives 00 00 01 23.
  EXPECT_EQ(frames[1].J2534Data(), B({0, 0, 1, 0x23, 9, 9}));
}

TEST(AdapterRecords, FrameFromJ2534Bounds) {
  CanFrame f;
  // J2534 data needs four id bytes and at most eight data bytes, so only lengths 4 to 12 are
  // accepted; 3 and 13 fail.
  EXPECT_FALSE(FrameFromJ2534(B({0, 0, 7}).data(), 3, 0, f));
  const Bytes thirteen(13, 1);
  EXPECT_FALSE(FrameFromJ2534(thirteen.data(), thirteen.size(), 0, f));
  const Bytes d = B({0x18, 0xDB, 0x33, 0xF1, 1, 2});
  // The kCan29BitId flag marks the frame extended; the first four bytes form the id big-endian.
  ASSERT_TRUE(FrameFromJ2534(d.data(), d.size(), kCan29BitId, f));
  EXPECT_EQ(f.id, 0x18DB33F1u);
  EXPECT_TRUE(f.extended);
  EXPECT_EQ(f.data, B({1, 2}));
}

// ------------------------------------------------------------ filters

TEST(AdapterFilters, DecisionTable) {
  // The mask and pattern are compared with the J2534 bytes, the four id bytes included;
  // passFirstByte masks byte 4, the first data byte, with F0, so any first data byte 0x4X matches.
  CanFilter pass7E8{kPassFilter, 0, B({0xFF, 0xFF, 0xFF, 0xFF}), B({0, 0, 7, 0xE8}), {}, false};
  CanFilter passFirstByte{kPassFilter, 0, B({0, 0, 0, 0, 0xF0}), B({0, 0, 0, 0, 0x40}), {}, false};
  CanFilter block7E8{kBlockFilter, 0, B({0xFF, 0xFF, 0xFF, 0xFF}), B({0, 0, 7, 0xE8}), {}, false};
  const Bytes f7E8 = B({0, 0, 7, 0xE8, 0x41, 0});
  const Bytes f7E9 = B({0, 0, 7, 0xE9, 0x41});
  const Bytes shortFrame = B({0, 0, 7, 0xE9});
  struct Case {
    const char* name;
    std::vector<CanFilter> filters;
    Bytes frame;
    bool passWhenNone;
    bool accepted;
  } cases[] = {
      {"no filter, pass all", {}, f7E8, true, true},
      {"no filter, block all", {}, f7E8, false, false},
      {"pass matches", {pass7E8}, f7E8, true, true},
      {"pass does not match", {pass7E8}, f7E9, true, false},
      {"second pass matches", {pass7E8, passFirstByte}, f7E9, true, true},
      {"frame shorter than mask", {passFirstByte}, shortFrame, true, false},
      {"block wins over pass", {passFirstByte, block7E8}, f7E8, true, false},
      {"block alone lets others pass", {block7E8}, f7E9, true, true},
      {"block alone blocks its match", {block7E8}, f7E8, true, false},
  };
  // By this table, a matching block filter rejects the frame even when a pass filter also matches;
  // with pass filters present a frame must match one of them; with no pass filter, passWhenNone
  // decides; and a frame shorter than a mask matches nothing.
  for (const Case& c : cases)
    EXPECT_EQ(FrameAccepted(c.filters, c.frame, c.passWhenNone), c.accepted) << c.name;
}

// ------------------------------------------------------------ ECU script

TEST(AdapterEcu, ScriptRulesAnswerByIdAndPrefix) {
  ScriptedEcu ecu;
  std::string error;
  // The script allows comment lines, blank lines, CRLF endings, "*" as a catch-all request and
  // several response frames separated by ";".
  ASSERT_TRUE(ecu.LoadScript("# comment\n"
                             "\n"
                             "7E0 02 10 03 => 7E8 06 50 03 00 32 01 F4\r\n"
                             "7E0 * => 7E8 03 7F 00 11\n"
                             "18DA10F1 => 18DAF110 01 ; 18DAF110 02\n",
                             error))
      << error;
  // The comment and the blank line make no rules, so three remain.
  EXPECT_EQ(ecu.RuleCount(), 3u);

  CanFrame req;
  req.id = 0x7E0;
  req.data = B({0x02, 0x10, 0x03, 0x55});
  // The request's fourth byte 0x55 lies beyond the rule's prefix and is ignored; the first rule
  // that matches answers before the catch-all.
  auto a = ecu.Answer(req);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].id, 0x7E8u);
  EXPECT_EQ(a[0].data, B({0x06, 0x50, 0x03, 0x00, 0x32, 0x01, 0xF4}));
  EXPECT_EQ(a[0].origin, FrameOrigin::Ecu);

  req.data = B({0x02, 0x10});  // shorter than the first prefix: the catch-all answers
  a = ecu.Answer(req);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].data, B({0x03, 0x7F, 0x00, 0x11}));

  req.id = 0x18DA10F1;  // 29-bit rule does not answer an 11-bit frame ...
  EXPECT_TRUE(ecu.Answer(req).empty());
  req.extended = true;  // ... but the 29-bit frame, with two frames
  a = ecu.Answer(req);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_TRUE(a[1].extended);
  EXPECT_EQ(a[1].data, B({0x02}));

  // No rule names 0x7DF, so there is no answer.
  req.id = 0x7DF;
  req.extended = false;
  EXPECT_TRUE(ecu.Answer(req).empty());
}

TEST(AdapterEcu, CallbackAnswersFirst) {
  ScriptedEcu ecu;
  std::string error;
  ASSERT_TRUE(ecu.LoadScript("7E0 * => 7E8 01\n", error));
  // The handler is asked first; only when it returns no frames do the script rules answer.
  ecu.SetHandler([](const CanFrame& f) {
    std::vector<CanFrame> out;
    if (!f.data.empty() && f.data[0] == 0x3E) {
      CanFrame r;
      // 0x7E0 + 8 gives the answer id 0x7E8.
      r.id = f.id + 8;
      r.data = B({0x02, 0x7E, 0x00});
      out.push_back(r);
    }
    return out;
  });
  CanFrame req;
  req.id = 0x7E0;
  req.data = B({0x3E, 0x00});
  auto a = ecu.Answer(req);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].data, B({0x02, 0x7E, 0x00}));
  req.data = B({0x10});  // the callback passes: the rule answers
  a = ecu.Answer(req);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].data, B({0x01}));
}

TEST(AdapterEcu, BadScriptLinesAreReported) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"7E0 01", "line 1: missing \"=>\""},
      {"=> 7E8 01", "line 1: missing request identifier"},
      {"7E0 01 =>", "line 1: no response frame"},
      {"800 01 => 7E8 01", "line 1: identifier \"800\" exceeds 11 bits"},
      {"7E0 => 3FFFFFFF 01", "line 1: identifier \"3FFFFFFF\" exceeds 29 bits"},
      {"7E0 => 7E8 100", "line 1: bad byte \"100\""},
      {"7E0 => 7E8 1 2 3 4 5 6 7 8 9", "line 1: response data longer than 8 bytes"},
      {"# ok\n7E0 => 7E8 01\n7E0 zz => 7E8 01", "line 3: bad byte \"zz\""},
  };
  for (const Case& c : cases) {
    std::vector<EcuRule> rules;
    std::string error;
    EXPECT_FALSE(ParseEcuScript(c.text, rules, error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
  std::vector<EcuRule> rules;
  std::string error;
  // The built-in default script has to parse cleanly and hold more than five rules.
  EXPECT_TRUE(ParseEcuScript(DefaultEcuScript(), rules, error)) << error;
  EXPECT_GT(rules.size(), 5u);
}

// ------------------------------------------------------------ device information

TEST(AdapterDeviceInfo, JsonMembersInOrderAndEscaped) {
  // Members come out in the order the list gives them, and a name without a value of its own, such
  // as "extra", gets an empty string.
  EXPECT_EQ(BuildDeviceInfoJson({"seed", "mcu_info", "version"}, "0011223344556677", false, "chip",
                                "SAE J2534 x"),
            "{\"seed\":\"0011223344556677\",\"mcu_info\":\"chip\",\"version\":\"SAE J2534 x\"}");
  // With the flag true the seed member is left out entirely, and quotes, backslashes and newlines
  // in the version are escaped.
  EXPECT_EQ(BuildDeviceInfoJson({"version", "seed"}, "", true, "c", "VCI Boot \"q\"\\\n"),
            "{\"version\":\"VCI Boot \\\"q\\\"\\\\\\n\"}");
  EXPECT_EQ(BuildDeviceInfoJson({"seed", "extra"}, "", false, "", ""),
            "{\"seed\":\"\",\"extra\":\"\"}");
}

TEST(AdapterDeviceInfo, PersonasAndVendorNames) {
  Persona p;
  // Persona names round-trip through ParsePersona and PersonaName, and matching is case-sensitive,
  // so "J2534" is refused.
  for (const char* n : {"j2534", "ecusim", "boot", "wrong", "silent"}) {
    ASSERT_TRUE(ParsePersona(n, p)) << n;
    EXPECT_STREQ(PersonaName(p), n);
  }
  EXPECT_FALSE(ParsePersona("J2534", p));
  // rfind(prefix, 0) == 0 tests whether the text starts with that prefix.
  EXPECT_EQ(DefaultVersionText(Persona::J2534).rfind("SAE J2534", 0), 0u);
  EXPECT_EQ(DefaultVersionText(Persona::EcuSimulator).rfind("ECU Simulator", 0), 0u);
  EXPECT_EQ(DefaultVersionText(Persona::VciBoot).rfind("VCI Boot", 0), 0u);
  for (Persona q : {Persona::WrongProduct}) {
    const std::string v = DefaultVersionText(q);
    EXPECT_NE(v.rfind("SAE J2534", 0), 0u);
    EXPECT_NE(v.rfind("ECU Simulator", 0), 0u);
    EXPECT_NE(v.rfind("VCI Boot", 0), 0u);
  }
  EXPECT_STREQ(VendorCommandName(0xA102), "READ_DEVICE_INFO");
  EXPECT_STREQ(VendorCommandName(0xF6006), "SET_SIM_CAN_RX_PIN");
  for (uint32_t unknown : {0xA104u, 0xF1010u, 0xF600Bu, 0x1234u}) EXPECT_FALSE(IsKnownVendorCommand(unknown));
}

// ------------------------------------------------------------ command line


TEST(AdapterCli, OptionsTable) {
  struct Case {
    std::vector<std::string> args;
    bool recognised;
    std::string error;
  } cases[] = {
      {{"--pty"}, false, ""},
      {{"--adapter"}, true, ""},
      {{"--persona", "boot"}, true, ""},
      {{"--persona", "toaster"}, true, "unknown persona \"toaster\""},
      {{"--persona"}, true, "--persona needs a value"},
      {{"--seed", "absent"}, true, ""},
      {{"--rx-status", "0x10"}, true, ""},
      {{"--rx-status", "12x"}, true, "bad --rx-status \"12x\""},
      {{"--handshake-file", "/nonexistent/handshake.txt"}, true, "cannot read /nonexistent/handshake.txt"},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv;
    std::string prog = "emu";
    // argv needs mutable char pointers, so it points into local copies; parsing starts at index 1,
    // after the program name.
    argv.push_back(prog.data());
    std::vector<std::string> copy = c.args;
    for (std::string& a : copy) argv.push_back(a.data());
    int i = 1;
    AdapterCliOptions o;
    std::string error;
    // The return value says whether the argument was an adapter option; a recognised option that
    // fails still returns true and reports the failure in error.
    EXPECT_EQ(ParseAdapterOption(static_cast<int>(argv.size()), argv.data(), i, o, error), c.recognised)
        << c.args[0];
    EXPECT_EQ(error, c.error) << c.args[0];
    if (c.recognised) {
      // Any recognised option turns the adapter on, even one that failed.
      EXPECT_TRUE(o.enabled);
    }
  }
}

TEST(AdapterCli, SettingsReachTheModel) {
  const std::string dir = ::testing::TempDir();
  const std::string hs = dir + "/h6_handshake.txt";
  const std::string script = dir + "/h6_script.txt";
  const std::string bad = dir + "/h6_bad_script.txt";
  std::ofstream(hs) << "secret-text\nsecond line\n";
  std::ofstream(script) << "123 => 456 01 02\n";
  std::ofstream(bad) << "123 01\n";
  std::vector<std::string> args = {"emu", "--persona", "ecusim", "--seed", "00112233", "--handshake-file",
                                    hs, "--ecu-script", script, "--rx-status", "5"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  AdapterCliOptions o;
  std::string error;
  // The loop's ++i steps only over an option, so ParseAdapterOption has to move i onto the value
  // it consumes; otherwise a value such as "ecusim" would be parsed as an option and the assertion
  // would fail.
  for (int i = 1; i < static_cast<int>(argv.size()); ++i)
    ASSERT_TRUE(ParseAdapterOption(static_cast<int>(argv.size()), argv.data(), i, o, error) && error.empty())
        << error;
  Emulator emu;
  // InstallAdapter returns the model, or nullptr with the reason in error.
  auto model = InstallAdapter(emu, o, error);
  ASSERT_NE(model, nullptr) << error;
  const AdapterConfig cfg = model->Config();
  EXPECT_EQ(cfg.persona, Persona::EcuSimulator);
  EXPECT_EQ(cfg.seedMode, SeedMode::Fixed);
  EXPECT_EQ(cfg.seedText, "00112233");
  // Only the handshake file's first line is kept, without its newline.
  EXPECT_EQ(cfg.handshakeText, "secret-text");
  EXPECT_EQ(model->Ecu().RuleCount(), 1u);

  o.ecuScriptPath = bad;
  EXPECT_EQ(InstallAdapter(emu, o, error), nullptr);
  // A script error is prefixed with the script file's path.
  EXPECT_EQ(error, bad + ": line 1: missing \"=>\"");
  std::remove(hs.c_str());
  std::remove(script.c_str());
  std::remove(bad.c_str());
}
