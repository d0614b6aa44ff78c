/*
 * Tests the download pieces that stand on their own, without a task manager. These include the
 * speed meter driven by an injected clock, the stored and engine forms of proxy and URL records,
 * and the proxy COM object's argument rules. They also cover the status detail's write rules, the
 * queue and class ids answered by task commands, the plain file name check, and the user data
 * tree's saved form. Each test builds its object directly and checks answers case by case.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "download/core/tasks/p2sp_task.h"
#include "download/core/tasks/proxy_info.h"
#include "download/core/tasks/speed_meter.h"
#include "download/core/tasks/task_commands.h"
#include "download/core/tasks/task_status_detail.h"
#include "download/core/tasks/tessary.h"
#include "download/core/tasks/zu_data_module.h"
#include "download/core/tests/support/download_task_fixture.h"
#include "download/core/tests/support/task_db_fixture.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/machine.h"
#include "platform/testing/pump.h"
#include "platform/utf.h"

namespace download {
namespace {

using platform::com_ptr;
using platform::testing::PumpUntil;
using testing::Text;

// Speed meter

TEST(SpeedMeter, WindowBaseAndStaleSamples) {
    // The meter reads this variable through the lambda's reference, so setting now later changes
    // what GetSpeed sees.
    std::uint32_t now = 1000;
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint64_t, std::uint32_t>> samples;  // bytes, tick
        std::uint32_t askedAt;
        std::uint32_t speed;
    };
    // Expected speeds are bytes per second. In the first case, 6000 bytes between ticks 1000 and
    // 4000 is 6000 × 1000 / 3000 = 2000.
    const Case cases[] = {
        {"two samples 3 s apart", {{0, 1000}, {6000, 4000}}, 4000, 2000},
        // The jump restarts from the newest sample (3000 bytes at 2000): 3000 bytes in 7 s.
        {"sample past the window",
         {{0, 1000}, {3000, 2000}, {6000, 8001}},
         8001,
         3000 * 1000 / 6001},
        {"asked 6 s after the last", {{0, 1000}, {6000, 4000}}, 10001, 0},
        {"count went down", {{9000, 1000}, {100, 2000}}, 2000, 0},
        {"no sample", {}, 5000, 0},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh meter, so no sample carries over from an earlier case.
        CSpeedMeter meter([&] { return now; });
        for (const auto& [bytes, tick] : c.samples) {
            meter.AddSample(bytes, tick);
        }
        // The clock moves only after the samples are added, so the time of asking is what decides
        // whether the samples are stale.
        now = c.askedAt;
        EXPECT_EQ(meter.GetSpeed(), c.speed) << c.name;
    }
}

TEST(SpeedMeter, OneSampleIsMeasuredAgainstTheBaseWithoutWrapping) {
    std::uint32_t now = 0xFFFFF000u;  // the counter wraps between base and sample
    CSpeedMeter meter([&] { return now; });
    meter.Reset(0);
    // Reset(0) with the clock at 0xFFFFF000 sets the base the single sample is measured against:
    // 50,000,000 bytes over 2000 ticks is 25,000,000 per second.
    meter.AddSample(50'000'000, 0xFFFFF000u + 2000);
    now += 2000;
    EXPECT_EQ(meter.GetSpeed(), 25'000'000u);
}

// Proxy and URL records

TEST(ProxyRecords, StoredFormRoundTripAndRefusals) {
    const ProxyValue proxy{2, 8080, L"proxy.example", L"user", L"pa\u00dfword"};
    const std::vector<std::uint8_t> bytes = EncodeStoredProxy(proxy);
    // Texts are stored as UTF-8: "proxy.example" takes 13 bytes, "user" 4 and the password 8, plus
    // 18 bytes for the rest of the record.
    EXPECT_EQ(bytes.size(), 18u + 13 + 4 + 8);  // the sharp s takes two bytes
    ProxyValue read;
    // A successful decode returns the number of bytes it consumed.
    EXPECT_EQ(DecodeStoredProxy(bytes.data(), bytes.size(), read), bytes.size());
    EXPECT_EQ(read, proxy);

    // A proxy of type 0 encodes to nothing.
    EXPECT_TRUE(EncodeStoredProxy(ProxyValue{0, 1, L"s", L"u", L"p"}).empty());
    // A failed decode resets the output, which held the decoded proxy just before.
    EXPECT_EQ(DecodeStoredProxy(nullptr, 0, read), 0u);
    EXPECT_EQ(read, ProxyValue());

    // Every cut of the record, and a server length past the end, read as no record.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        EXPECT_EQ(DecodeStoredProxy(bytes.data(), cut, read), 0u) << cut;
    }
    std::vector<std::uint8_t> lying = bytes;
    lying[4] = 0xFF;
    EXPECT_EQ(DecodeStoredProxy(lying.data(), lying.size(), read), 0u);
}

TEST(ProxyRecords, FramesKeepTheirSlotsAndStopAtABadLength) {
    const ProxyValue a{1, 80, L"a", L"", L""};
    const ProxyValue b{3, 1080, L"b", L"u", L"p"};
    // The slot holding a default ProxyValue produces no frame, so only two slots decode.
    std::vector<std::uint8_t> frames = EncodeProxyFrames({{0, a}, {1, b}, {2, ProxyValue()}});
    auto slots = DecodeProxyFrames(frames.data(), frames.size());
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(slots[0], (std::pair<std::uint32_t, ProxyValue>{0, a}));
    EXPECT_EQ(slots[1], (std::pair<std::uint32_t, ProxyValue>{1, b}));

    frames[0] = 0xF0;  // the first frame claims more than there is
    EXPECT_TRUE(DecodeProxyFrames(frames.data(), frames.size()).empty());
}

TEST(ProxyRecords, EngineRecordBounds) {
    EngineProxyRecord record;
    struct Case {
        ProxyValue proxy;
        HRESULT result;
    };
    // 256 characters is the most each text may hold, and 257 is refused.
    const std::wstring room(256, L'x');
    const std::wstring over(257, L'x');
    // Each refusal case has exactly one field out of range, so its own error code is the one
    // expected.
    const Case cases[] = {
        {{3, 1, room, room, room}, S_OK},
        {{4, 1, L"s", L"", L""}, kBadProxyType},
        {{1, 1, over, L"", L""}, kServerTooLong},
        {{1, 1, L"s", over, L""}, kUserTooLong},
        {{1, 1, L"s", L"u", over}, kPasswordTooLong},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ToEngineProxyRecord(c.proxy, record), c.result);
    }
    // The engine record holds the server as narrow bytes with a byte count and no terminator.
    ASSERT_EQ(ToEngineProxyRecord({2, 8080, L"srv", L"me", L"pw"}, record), S_OK);
    EXPECT_EQ(record.server_length, 3u);
    EXPECT_EQ(std::memcmp(record.server, "srv", 3), 0);
    EXPECT_EQ(record.port, 8080u);
    EXPECT_EQ(record.password_length, 2u);
}

TEST(UrlRecords, ConversionOrderAndCountedTextsWithinTheirFields) {
    ferrowin::UrlRecord record;
    // The port is 81 rather than a default, so the round trip shows it is carried through.
    UrlValue url{L"http", L"u", L"p", L"host", 81, L"/a/b.txt"};
    ASSERT_EQ(ToUrlRecord(url, record), S_OK);
    UrlValue back;
    ASSERT_TRUE(FromUrlRecord(record, back));
    EXPECT_EQ(back.path, L"/a/b.txt");
    EXPECT_EQ(back.port, 81);

    UrlValue bad = url;
    bad.path = std::wstring(1025, L'p');
    bad.host = std::wstring(257, L'h');
    EXPECT_EQ(ToUrlRecord(bad, record), kPathTooLong);  // path is checked first
    bad.path = L"/";
    EXPECT_EQ(ToUrlRecord(bad, record), kHostTooLong);
    bad.host = L"h";
    bad.schema = std::wstring(257, L's');
    EXPECT_EQ(ToUrlRecord(bad, record), kSchemaTooLong);

    ASSERT_EQ(ToUrlRecord(url, record), S_OK);
    // A stored length past its field makes both the path read and the whole conversion fail rather
    // than read beyond the field.
    record.path_length = 5000;
    std::wstring path;
    EXPECT_FALSE(UrlRecordPath(record, path));
    EXPECT_FALSE(FromUrlRecord(record, back));
    record.path_length = 1;
    record.host_length = 257;
    EXPECT_FALSE(FromUrlRecord(record, back));
}

TEST(ProxyAndUrlObjects, GettersSettersAndOutPointers) {
    CProxyInfo* made = nullptr;
    // Create with no value gives an empty proxy; adopt takes over the reference Create returned.
    ASSERT_EQ(CProxyInfo::Create(nullptr, &made), S_OK);
    com_ptr<CProxyInfo> proxy = com_ptr<CProxyInfo>::adopt(made);
    EXPECT_EQ(proxy->SetServer(nullptr), E_INVALIDARG);
    EXPECT_EQ(proxy->SetServer(L"srv"), S_OK);
    EXPECT_EQ(proxy->SetPort(9), S_OK);
    com_ptr<IProxyInfo> asInfo;
    EXPECT_EQ(proxy->QueryInterface(IID_IProxyInfo, asInfo.put_void()), S_OK);
    EXPECT_EQ(Text([&](BSTR* o) { return asInfo->GetServer(o); }), L"srv");
    // An out BSTR that already holds a string is refused, so a getter never overwrites an
    // allocation the caller owns.
    BSTR held = SysAllocString(L"x");
    EXPECT_EQ(asInfo->GetServer(&held), E_INVALIDARG);
    SysFreeString(held);
    ProxyValue bad{7, 0, L"", L"", L""};
    EXPECT_EQ(CProxyInfo::Create(&bad, &made), kBadProxyType);
    // A refused Create leaves the out pointer null.
    EXPECT_EQ(made, nullptr);
}

// Status detail

TEST(StatusDetail, WriteRulesAndAnswers) {
    com_ptr<CP2spTaskStatusDetail> detail =
        com_ptr<CP2spTaskStatusDetail>::adopt(CP2spTaskStatusDetail::Create());
    // The receive size may go down only when the second argument is true; 50 after 100 is refused
    // otherwise.
    EXPECT_TRUE(detail->SetReceiveSize(100, false));
    EXPECT_FALSE(detail->SetReceiveSize(50, false));
    EXPECT_TRUE(detail->SetReceiveSize(50, true));
    EXPECT_TRUE(detail->SetTotalSendSize(7));
    // Setting the total send size to 0 after 7 is refused, and 7 stays.
    EXPECT_FALSE(detail->SetTotalSendSize(0));
    ULONGLONG size = 0;
    detail->GetReceiveSize(&size);
    EXPECT_EQ(size, 50u);
    detail->GetTotalSendSize(&size);
    EXPECT_EQ(size, 7u);

    // IsFileCreated answers 0 or 1, while IsCidReceived answers S_FALSE or S_OK.
    EXPECT_EQ(detail->IsFileCreated(), 0);
    detail->SetFileCreated(true);
    EXPECT_EQ(detail->IsFileCreated(), 1);
    EXPECT_EQ(detail->IsCidReceived(), S_FALSE);
    detail->SetFlag(CP2spTaskStatusDetail::kCidReceived, true);
    EXPECT_EQ(detail->IsCidReceived(), S_OK);

    ITask* task = nullptr;
    // A detail not yet bound to a task answers kDetailNotBound. A null out pointer, or one that
    // already points somewhere, is refused as an argument.
    EXPECT_EQ(detail->GetTask(&task), kDetailNotBound);
    EXPECT_EQ(detail->GetTask(nullptr), E_INVALIDARG);
    ITask* set = reinterpret_cast<ITask*>(detail.get());
    EXPECT_EQ(detail->GetTask(&set), E_INVALIDARG);
}

TEST(TaskCommands, AnswerTheirClassAndTheEngineQueueOnly) {
    TaskEngineCommandPtr command;
    ASSERT_EQ(MakeEngineValueCommand(TaskEngineOp::kPriority, 3, 5, 0, command), S_OK);
    EXPECT_TRUE(command->IsKindOf(TaskEngineClassId(TaskEngineOp::kPriority)));
    EXPECT_TRUE(command->IsKindOf(kEngineQueueId));
    EXPECT_FALSE(command->IsKindOf(kTaskDbQueueId));
    EXPECT_FALSE(command->IsKindOf(TaskEngineClassId(TaskEngineOp::kCookie)));
    // A factory refuses an operation of another shape.
    EXPECT_EQ(MakeEngineValueCommand(TaskEngineOp::kCookie, 3, 5, 0, command), E_INVALIDARG);
    // A refused factory call leaves the command empty.
    EXPECT_EQ(command, nullptr);
    EXPECT_EQ(MakeEngineTaskCommand(TaskEngineOp::kStartTask, nullptr, 0, 0, command),
              E_INVALIDARG);

    // Statement commands belong to the storage queue, while engine commands answer the engine
    // queue only.
    TaskStatementCommand statement;
    EXPECT_TRUE(statement.IsKindOf(TaskStatementCommand::kClassId));
    EXPECT_TRUE(statement.IsKindOf(kTaskDbQueueId));
    std::unique_ptr<TaskDeleteCommand> remove;
    ASSERT_EQ(MakeTaskDeleteCommand(4, remove), S_OK);
    EXPECT_TRUE(remove->IsKindOf(TaskDeleteCommand::kClassId));
}

TEST(FileNames, StayInsideTheirFolder) {
    // Refused names include dot-only names, empty names, path separators, a drive colon and
    // control characters.
    for (const wchar_t* bad : {L"..", L".", L"", L"..\\x", L"a/b", L"c:x", L"sub\\f.txt", L"a\nb",
                               L"a\rb", L"a\tb", L"a\x1f"}) {
        EXPECT_FALSE(IsPlainFileName(bad)) << platform::WideToUtf8(bad);
    }
    // Dots are allowed anywhere as long as the name is not exactly "." or "..".
    for (const wchar_t* good : {L"a.txt", L"..a", L"a..b", L".a"}) {
        EXPECT_TRUE(IsPlainFileName(good));
    }
}

TEST(UserDataTree, SavedFormRoundTripsAndDamageLeavesTheNodeAlone) {
    com_ptr<IZUDataNode> root;
    ASSERT_EQ(CreateZuDataObject(CLSID_ZUDataTree, IID_IZUDataNode, root.put_void()), S_OK);
    // GetChild hands back an IDispatch in a VARIANT. The helper queries it for IZUDataNode before
    // clearing the variant, so the returned pointer holds its own reference. The test uses the
    // helper both to fill the tree and to read it.
    auto child = [](IZUDataNode* node, const wchar_t* name) {
        BSTR text = SysAllocString(name);
        VARIANT v;
        VariantInit(&v);
        node->GetChild(text, &v);
        SysFreeString(text);
        com_ptr<IZUDataNode> out;
        v.pdispVal->QueryInterface(IID_IZUDataNode, out.put_void());
        VariantClear(&v);
        return out;
    };
    child(root.get(), L"big")->PutInt64(-0x123456789ALL);
    BSTR text = SysAllocString(L"\u00e9t\u00e9 {1:}");
    child(child(root.get(), L"g\u00e9").get(), L"s")->PutString(text);
    SysFreeString(text);
    LONG narrow = 7;
    // The stored value does not fit 32 bits, so GetInt reports an overflow and zeroes its output,
    // which held 7 before the call.
    EXPECT_EQ(child(root.get(), L"big")->GetInt(&narrow), DISP_E_OVERFLOW);
    EXPECT_EQ(narrow, 0);

    BSTR saved = nullptr;
    ASSERT_EQ(root->SaveToString(&saved), S_OK);
    // The saved form is bytes carried in a BSTR, so it is copied by byte length, not by
    // characters.
    const std::string bytes(reinterpret_cast<const char*>(saved), SysStringByteLen(saved));
    SysFreeString(saved);

    com_ptr<IZUDataNode> copy;
    ASSERT_EQ(CreateZuDataObject(CLSID_ZUDataTree, IID_IZUDataNode, copy.put_void()), S_OK);
    ASSERT_EQ(copy->LoadFromString(bytes.data(), static_cast<ULONG>(bytes.size())), S_OK);
    LONGLONG wide = 0;
    EXPECT_EQ(child(copy.get(), L"big")->GetInt64(&wide), S_OK);
    EXPECT_EQ(wide, -0x123456789ALL);
    EXPECT_EQ(Text([&](BSTR* o) {
                  return child(child(copy.get(), L"g\u00e9").get(), L"s")->GetString(o);
              }),
              L"\u00e9t\u00e9 {1:}");
    BSTR again = nullptr;
    ASSERT_EQ(copy->SaveToString(&again), S_OK);
    // Saving the loaded copy again gives the same bytes.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(again), SysStringByteLen(again)), bytes);
    SysFreeString(again);

    // Every cut, a length past the end, a bad tag and a nesting beyond 100 levels are refused,
    // and the node keeps what it held.
    std::vector<std::string> damaged;
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        damaged.push_back(bytes.substr(0, cut));
    }
    damaged.push_back("s99:ab0{}");
    damaged.push_back("x0{}");
    damaged.push_back("n1{1:an0{}");
    damaged.push_back("n0{}trailing");
    damaged.push_back("n18446744073709551615{}");
    std::string deep;
    // 102 nested one-child nodes, more than the 100-level limit, closed by an innermost empty node
    // and 102 braces.
    for (int i = 0; i < 102; ++i) {
        deep += "n1{1:a";
    }
    damaged.push_back(deep + "n0{}" + std::string(102, '}'));
    for (const std::string& bad : damaged) {
        EXPECT_EQ(copy->LoadFromString(bad.data(), static_cast<ULONG>(bad.size())), E_INVALIDARG)
            << bad;
    }
    // After every refused load, the copy still holds the two children it had: "big" and the "gé"
    // branch.
    LONG count = 0;
    copy->GetChildCount(&count);
    EXPECT_EQ(count, 2);
}

}  // namespace
}  // namespace download
