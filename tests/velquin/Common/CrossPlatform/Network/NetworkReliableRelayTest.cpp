// Two connections over UDP through a relay that plays a bad network. Through
// loss, duplicates and reordering the reliable channels deliver every message
// intact, in order and exactly once, both ways at once.
//
// The lossy-link table then gives each seed a link drawn from it, send faults
// at every send site (through NetworkSendFaults) and one trouble: none, more
// failing sends, a stall that outlasts the wait for room, an end that closes,
// a peer that vanishes. Every row checks what a caller relies on: no message
// arrives twice; what was sent successfully to a live peer arrives whole and
// in order, and a row that ends the link first checks kChecked messages each
// way; every send returns a result its trouble names, and a failed one leaves
// nothing to arrive; what a channel keeps stays within its bound and one
// message; after a close or a departed peer, sends fail at once, the kept
// messages go, nothing more leaves the end and its worker sleeps. Failures
// name the row's seed; VELQUIN_LOSSY_SEED=n runs seed n alone, as the table or
// NetworkReliableLossyLinkSoak (labelled "soak", many more seeds) ran it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ConnectionTestSupport.h"
#include "support/LossyUdpRelay.h"
#include "support/TestPorts.h"
#include "velquin/Common/CrossPlatform/Network/NetworkSendFaults.h"
#include "velquin/Common/CrossPlatform/Network/NetworkTimeouts.h"

namespace
{

using ConnectionTest::BufferOf;
using ConnectionTest::Bytes;
using ConnectionTest::Eventually;
using ConnectionTest::kBound;
using ConnectionTest::kLoopback;
using RawPeer::LossyUdpRelay;

constexpr std::size_t kMessages = 500;
constexpr std::size_t kLargest = 30000;
// The protocol has no flow control: a sender that outruns its acknowledgements
// fills the socket buffers with copies. The senders here keep at most this
// many unacknowledged parts.
constexpr std::uint32_t kInFlight = 16;

// Message index's payload of size bytes. It starts with its own length (one
// byte below 128, else two with the top bit of the first set), so the
// messages of a coalesced chunk can be told apart; the rest tells the index.
Bytes MakeMessage(std::size_t index, std::size_t size)
{
    Bytes bytes(size);
    std::size_t at = 0;
    if (size < 128)
    {
        bytes[at++] = static_cast<std::uint8_t>(size);
    }
    else
    {
        bytes[at++] = static_cast<std::uint8_t>(0x80 | size >> 8);
        bytes[at++] = static_cast<std::uint8_t>(size);
    }
    for (; at < size; ++at)
    {
        bytes[at] = static_cast<std::uint8_t>(index * 31 + at * 7);
    }
    return bytes;
}

std::size_t LengthAt(const Bytes& bytes, std::size_t at)
{
    if ((bytes[at] & 0x80) == 0)
    {
        return bytes[at];
    }
    return at + 1 < bytes.size() ? (static_cast<std::size_t>(bytes[at] & 0x7F) << 8 | bytes[at + 1]) : 0;
}

// Sizes from 1 to kLargest, half of them small so that chunks coalesce; when
// large, all from 16000 on.
std::vector<std::size_t> Sizes(std::uint32_t seed, std::size_t count = kMessages, bool large = false)
{
    std::mt19937 random(seed);
    std::vector<std::size_t> sizes(count);
    for (std::size_t& size : sizes)
    {
        size = large ? 16000 + random() % 14000
                     : (random() % 2 == 0 ? 1 + random() % 200 : 1 + random() % kLargest);
    }
    return sizes;
}

// Takes one direction's deliveries apart by sequence arithmetic and checks
// each new message against the one expected next: the next one not skipped
// because its send failed. A delivery brings at least one message not
// delivered before: the newest of a chunk, whose older ones may repeat, or the
// first part of a reassembled message. Keeps the errors its connection is
// told, and marks that connection's end.
class LStreamCheck : public LNetworkConnectionCallbackInterface
{
public:
    // What had left the connection when its end was marked (sends counts
    // them), and how many runs of its worker had begun.
    struct EndMark
    {
        std::uint64_t sends = 0;
        std::uint64_t runsBegun = 0;
    };

    explicit LStreamCheck(std::vector<std::size_t> sizes, const std::atomic<std::uint64_t>* sends = nullptr)
        : mSizes(std::move(sizes)), mSkipped(mSizes.size()), mSends(sends)
    {
    }

    void ReceivedMessageCallback(const KT::RCPtr<LNetworkConnection>&,
                                 const KT::ConstRCPtr<KT::LIBuffer>& payload, std::uint32_t,
                                 std::int32_t sequenceID, std::int32_t count) override
    {
        const Bytes bytes = ConnectionTest::BytesOf(payload);
        std::lock_guard<std::mutex> guard(mLock);
        if (!mFailure.empty())
        {
            return;
        }
        if (count < 0)
        {
            // Reassembled parts: one message whose first part follows the last.
            Take(std::int64_t{sequenceID} + count, bytes);
            mLast = sequenceID;
        }
        else if (sequenceID <= mLast)
        {
            Fail("a message delivered twice", sequenceID);
        }
        else
        {
            // The newest message first, then the older ones back to the oldest.
            std::vector<Bytes> pieces;
            std::size_t at = 0;
            for (std::int32_t i = 0; i <= count && at < bytes.size(); ++i)
            {
                const std::size_t length = LengthAt(bytes, at);
                if (length == 0 || at + length > bytes.size())
                {
                    break;
                }
                pieces.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                    bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
                at += length;
            }
            if (pieces.size() != static_cast<std::size_t>(count) + 1 || at != bytes.size())
            {
                Fail("a chunk that does not split into its count", sequenceID);
                return;
            }
            for (std::int32_t i = count; i >= 0 && mFailure.empty(); --i)
            {
                const std::int64_t sequence = std::int64_t{sequenceID} - i;
                if (sequence > mLast)
                {
                    Take(sequence, pieces[static_cast<std::size_t>(i)]);
                    mLast = sequence;
                }
            }
        }
        mChanged.notify_all();
    }

    void ConnectionErrorCallback(const KT::RCPtr<LNetworkConnection>& connection, NetworkError error) override
    {
        {
            std::lock_guard<std::mutex> guard(mLock);
            mTold.push_back(error);
        }
        // Only a failed acknowledgement or resend request leaves the reliable
        // channels open; whatever else is told follows their end.
        if (error != NETWORK_SEND_FAILED)
        {
            MarkEnd(*connection);
        }
    }
    // Message index was not sent: its send failed. Called once the send
    // returned, so before anything sent after it can arrive.
    void Skip(std::size_t index)
    {
        std::lock_guard<std::mutex> guard(mLock);
        mSkipped[index] = true;
        SkipFailed();
        mChanged.notify_all();
    }
    // The connection's reliable channels have ended: called as soon as the
    // call that ended them returned; only the first mark counts.
    void MarkEnd(const LNetworkConnection& connection)
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (!mEnd && mSends != nullptr)
        {
            mEnd = EndMark{mSends->load(), connection.GetAcknowledgementRunsBegun()};
        }
    }

    // True once the first count messages arrived or were skipped, or something
    // went wrong.
    bool WaitFor(std::size_t count, std::chrono::milliseconds bound)
    {
        std::unique_lock<std::mutex> guard(mLock);
        return mChanged.wait_for(guard, bound, [&] { return mNext >= count || !mFailure.empty(); });
    }
    // What went wrong, if anything; the messages that arrived; the errors told,
    // in order; the end's mark.
    struct State
    {
        std::string failure;
        std::size_t taken = 0;
        std::vector<NetworkError> told;
        std::optional<EndMark> end;
    };
    State Now()
    {
        std::lock_guard<std::mutex> guard(mLock);
        return State{mFailure, mTaken, mTold, mEnd};
    }

private:
    void Take(std::int64_t sequence, const Bytes& message)
    {
        if (sequence != mLast + 1)
        {
            Fail(sequence <= mLast ? "a message delivered twice" : "a message after a gap", sequence);
        }
        else if (mNext >= mSizes.size())
        {
            Fail("a message too many", sequence);
        }
        else if (message != MakeMessage(mNext, mSizes[mNext]))
        {
            Fail("a message unlike the one expected", static_cast<std::int64_t>(mNext));
        }
        else
        {
            ++mNext;
            ++mTaken;
            SkipFailed();
        }
    }
    void SkipFailed()
    {
        while (mNext < mSkipped.size() && mSkipped[mNext])
        {
            ++mNext;
        }
    }
    void Fail(const char* what, std::int64_t value)
    {
        std::ostringstream text;
        text << what << " (" << value << ") after " << mNext << " messages";
        mFailure = text.str();
    }

    const std::vector<std::size_t> mSizes;
    std::mutex mLock;
    std::condition_variable mChanged;
    std::int64_t mLast = -1;
    std::size_t mNext = 0;
    std::size_t mTaken = 0;
    std::vector<bool> mSkipped;
    std::vector<NetworkError> mTold;
    const std::atomic<std::uint64_t>* const mSends;
    std::optional<EndMark> mEnd;
    std::string mFailure;
};

KT::RCPtr<LNetworkSocket> BoundUdpSocket()
{
    KT::RCPtr<LNetworkSocket> socket;
    TestPorts::BindOnFreePort(
        [&](unsigned short port)
        {
            socket = LNetworkSocket::Create(NETWORK_SOCKET_UDP);
            return socket->Bind(kLoopback, port, false, KT::RCPtr<KT::LIBuffer>()) == NETWORK_NO_ERROR;
        });
    return socket;
}

// Links ends[i] through the relay's side i: connections over UDP data sockets.
void LinkThrough(LossyUdpRelay& relay, KT::RCPtr<LNetworkConnection> (&ends)[2])
{
    KT::RCPtr<LNetworkSocket> sockets[2] = {BoundUdpSocket(), BoundUdpSocket()};
    ASSERT_TRUE(sockets[0].GetRaw() != nullptr && sockets[1].GetRaw() != nullptr);
    ASSERT_TRUE(relay.Start(sockets[0]->GetPort(), sockets[1]->GetPort()));
    for (int side = 0; side < 2; ++side)
    {
        ASSERT_EQ(sockets[side]->Connect(kLoopback, relay.Port(side), true, 0), NETWORK_NO_ERROR);
        ends[side] = LNetworkConnection::Create(sockets[side], KT::RCPtr<LNetworkSocket>(),
                                                LNetworkConnection::CONNECTION_DATA_SOCKET);
    }
}

void SendAll(LNetworkConnection& connection, const std::vector<std::size_t>& sizes, NetworkError& result)
{
    result = NETWORK_NO_ERROR;
    for (std::size_t index = 0; index < sizes.size() && result == NETWORK_NO_ERROR; ++index)
    {
        ConnectionTest::Eventually(
            [&] { return connection.GetPreviousSequenceMsgCount(NETWORK_CHANNEL_1) < kInFlight; });
        result = connection.SendMessage(BufferOf(MakeMessage(index, sizes[index])), NETWORK_CHANNEL_1);
    }
}

TEST(NetworkReliableRelay,
     FiveHundredMessagesEachWayArriveIntactInOrderOnceThroughLossDuplicatesAndReordering)
{
    RawPeer::LossyUdpRelay::Options options;
    options.dropPercent = 10;
    options.duplicatePercent = 5;
    options.reorderPercent = 5;
    options.seed = 15;
    RawPeer::LossyUdpRelay relay(options);
    KT::RCPtr<LNetworkConnection> ends[2];
    ASSERT_NO_FATAL_FAILURE(LinkThrough(relay, ends));
    KT::RCPtr<LNetworkConnection> a = ends[0];
    KT::RCPtr<LNetworkConnection> b = ends[1];

    const std::vector<std::size_t> sizesAToB = Sizes(1);
    const std::vector<std::size_t> sizesBToA = Sizes(2);
    KT::RCPtr<LStreamCheck> atB(new LStreamCheck(sizesAToB));
    KT::RCPtr<LStreamCheck> atA(new LStreamCheck(sizesBToA));
    ASSERT_EQ(b->SetCallback(KT::RCPtr<LNetworkConnectionCallbackInterface>(atB.Get()), NETWORK_CHANNEL_1),
              0);
    ASSERT_EQ(a->SetCallback(KT::RCPtr<LNetworkConnectionCallbackInterface>(atA.Get()), NETWORK_CHANNEL_1),
              0);

    const auto start = std::chrono::steady_clock::now();
    NetworkError sentByA = NETWORK_NO_ERROR;
    NetworkError sentByB = NETWORK_NO_ERROR;
    std::thread senderA([&] { SendAll(*a, sizesAToB, sentByA); });
    std::thread senderB([&] { SendAll(*b, sizesBToA, sentByB); });
    senderA.join();
    senderB.join();
    EXPECT_EQ(sentByA, NETWORK_NO_ERROR);
    EXPECT_EQ(sentByB, NETWORK_NO_ERROR);
    EXPECT_TRUE(atB->WaitFor(kMessages, std::chrono::seconds(60)));
    EXPECT_TRUE(atA->WaitFor(kMessages, std::chrono::seconds(60)));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    for (LStreamCheck* check : {atB.Get(), atA.Get()})
    {
        const LStreamCheck::State state = check->Now();
        EXPECT_EQ(state.failure, "");
        EXPECT_EQ(state.taken, kMessages);
        EXPECT_TRUE(state.told.empty());
    }
    const RawPeer::LossyUdpRelay::Counts counts = relay.GetCounts();
    EXPECT_GT(counts.dropped, 0u);
    EXPECT_GT(counts.duplicated, 0u);
    EXPECT_GT(counts.reordered, 0u);
    std::cout << "relayed " << counts.forwarded << " datagrams, dropped " << counts.dropped << ", duplicated "
              << counts.duplicated << ", reordered " << counts.reordered << " in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms\n";

    EXPECT_EQ(b->RemoveCallback(KT::RCPtr<LNetworkConnectionCallbackInterface>(atB.Get()), NETWORK_CHANNEL_1),
              0);
    EXPECT_EQ(a->RemoveCallback(KT::RCPtr<LNetworkConnectionCallbackInterface>(atA.Get()), NETWORK_CHANNEL_1),
              0);
    a->CloseConnection();
    b->CloseConnection();
}

// ---- The lossy-link table

using Site = NetworkSendFaults::Site;
constexpr const char* kSiteNames[Site::SITE_COUNT] = {"the first datagram of a pass", "a middle chunk",
                                                      "the last datagram of a pass", "an acknowledgement",
                                                      "a resend request"};

// A row's trouble; the link stays alive in those before END_CLOSES.
enum class Trouble
{
    LOSSY,
    SEND_FAULTS,
    STALL,
    END_CLOSES,
    PEER_VANISHES,
    COUNT
};
// What a send after a close returns, having no socket.
constexpr NetworkError kNoSocket = static_cast<NetworkError>(-1);
// Each trouble, and every result a send may return in its row (unused places
// repeat NETWORK_NO_ERROR). Which of them fits a given send, RunRow's send
// says further.
constexpr struct
{
    const char* name;
    NetworkError results[3];
} kTroubles[] = {
    {"a lossy link", {NETWORK_NO_ERROR}},
    {"failing sends", {NETWORK_NO_ERROR}},
    {"a stall past the wait for room", {NETWORK_NO_ERROR, NETWORK_OBJECT_OUT_OF_MEMORY}},
    {"an end that closes", {NETWORK_NO_ERROR, kNoSocket}},
    {"a peer that vanishes", {NETWORK_NO_ERROR, NETWORK_CONNECTION_CLOSED, kNoSocket}},
};
// Messages that arrive each way before a trouble that ends the link starts.
constexpr std::size_t kChecked = 20;
// A send on an ended channel only looks at the end: it fails within this,
// which stays far below SEND_ROOM and leaves a loaded machine ample time.
constexpr auto kAtOnce = std::chrono::milliseconds(1000);

// The send-fault hook's state for the row under way. Every send of a reliable
// channel counts against the end it leaves, and each site fails at gaps drawn
// per end, per sending thread (the end's worker, or the test's threads that
// send for the end one after another) and per site from the row's seed: one
// seed fails the same sends of each thread however the threads interleave.
// Each generator and countdown is used by one thread at a time.
struct RowFaults
{
    RowFaults(std::uint32_t seed, std::uint32_t meanGap) : gap(2 * meanGap)
    {
        for (std::uint32_t i = 0; i < 2 * 2 * Site::SITE_COUNT; ++i)
        {
            std::seed_seq from{seed, i};
            random[i].seed(from);
            countdown[i] = static_cast<std::uint32_t>(random[i]() % gap);
        }
    }

    // The newest sends of each end by number: which site, and whether the
    // end's worker or a test thread sent it (number + 1 << 4 | site << 1 |
    // worker; 0 before any), to say what left after an end.
    static constexpr std::uint64_t kRecent = 16;

    const std::uint32_t gap;
    const LNetworkSocket* sockets[2] = {};
    std::atomic<std::uint64_t> sends[2];
    std::atomic<std::uint64_t> recent[2][kRecent] = {};
    std::atomic<std::uint64_t> controlFailures[2];
    // Index (end * 2 + worker) * SITE_COUNT + site.
    std::minstd_rand random[2 * 2 * Site::SITE_COUNT];
    std::uint32_t countdown[2 * 2 * Site::SITE_COUNT];
};
std::atomic<RowFaults*> gRow{nullptr};
// How often each site failed since RunSeeds began; no fault decision reads it.
std::atomic<std::uint64_t> gSiteFailures[Site::SITE_COUNT];
// Set on the test's threads, which send; the hook finds a worker by its not
// being set.
thread_local bool tTestThread = false;

NetworkError FailSome(Site site, const LNetworkSocket& socket)
{
    RowFaults* const row = gRow.load();
    const int end =
        row == nullptr ? -1 : (&socket == row->sockets[0] ? 0 : (&socket == row->sockets[1] ? 1 : -1));
    if (end < 0)
    {
        return NETWORK_NO_ERROR;
    }
    const std::uint64_t number = row->sends[end].fetch_add(1);
    row->recent[end][number % RowFaults::kRecent].store((number + 1) << 4 | site << 1 |
                                                        (tTestThread ? 0 : 1));
    const std::size_t at =
        static_cast<std::size_t>((end * 2 + (tTestThread ? 0 : 1)) * Site::SITE_COUNT + site);
    if (row->countdown[at]-- != 0)
    {
        return NETWORK_NO_ERROR;
    }
    row->countdown[at] = static_cast<std::uint32_t>(row->random[at]() % row->gap);
    gSiteFailures[site].fetch_add(1);
    row->controlFailures[end].fetch_add(site >= Site::ACKNOWLEDGEMENT ? 1 : 0);
    return NETWORK_SEND_FAILED;
}

// What left end from its send number from up to to: site and thread of each,
// as far as the newest recorded still tell.
std::string SentBetween(const RowFaults& faults, int end, std::uint64_t from, std::uint64_t to)
{
    std::ostringstream text;
    from = std::min(from, to);
    if (to - from > RowFaults::kRecent)
    {
        text << "; " << to - from - RowFaults::kRecent << " datagrams no longer recorded";
        from = to - RowFaults::kRecent;
    }
    for (std::uint64_t number = from; number < to; ++number)
    {
        const std::uint64_t entry = faults.recent[end][number % RowFaults::kRecent].load();
        text << "; datagram " << number << ": ";
        text << (entry >> 4 != number + 1 ? "no longer recorded"
                                          : std::string(kSiteNames[entry >> 1 & 7]) + ", sent by " +
                                                ((entry & 1) != 0 ? "the worker" : "a sender"));
    }
    return text.str();
}

// One seed's run: the link, the trouble, where it starts, the send faults and
// the messages are all drawn from the seed. Each end streams its messages on
// a thread of its own until a send meets the end; a trouble that ends the
// link starts once kChecked messages arrived each way. Then an end whose link
// ended sends one more, to learn what became of its peer, and one that must
// fail at once.
void RunRow(std::uint32_t seed)
{
    tTestThread = true;
    std::mt19937 random(seed);
    const auto draw = [&](std::uint32_t below) { return static_cast<std::uint32_t>(random() % below); };
    const auto trouble = static_cast<Trouble>(seed % static_cast<std::uint32_t>(Trouble::COUNT));
    const bool stall = trouble == Trouble::STALL;
    const bool live = trouble < Trouble::END_CLOSES;
    // Some loss, for resend passes and requests to fail; a stall is made good
    // by resending the whole bound, through little loss so that the row stays
    // short.
    const LossyUdpRelay::Options link = {.dropPercent = stall ? draw(3) : 2 + draw(9),
                                         .duplicatePercent = draw(6),
                                         .reorderPercent = draw(6),
                                         .delayPercent = draw(6),
                                         .seed = seed};
    const unsigned int refusePerMille = 1 + draw(2);
    RowFaults faults(seed, trouble == Trouble::SEND_FAULTS ? 6 + draw(8) : 20 + draw(30));
    const NetworkChannelNumber channel = draw(2) == 0 ? NETWORK_CHANNEL_0 : NETWORK_CHANNEL_1;
    const int troubled = static_cast<int>(draw(2));
    // A stalled end meets its bound early in its stream: large messages.
    const std::size_t messages = stall ? 120 : 100;
    const std::size_t troubleAt = stall ? 5 + draw(10) : messages / 4 + draw(messages / 2);
    const std::vector<std::size_t> sizes[2] = {
        Sizes(static_cast<std::uint32_t>(random()), messages + 2, stall && troubled == 0),
        Sizes(static_cast<std::uint32_t>(random()), messages + 2, stall && troubled == 1)};
    const std::string row = "seed " + std::to_string(seed) + " (VELQUIN_LOSSY_SEED=" + std::to_string(seed) +
                            "): " + kTroubles[static_cast<int>(trouble)].name + " at end " +
                            std::to_string(troubled) + " from message " + std::to_string(troubleAt);
    SCOPED_TRACE(row);
    std::cout << "[ lossy    ] " << row << std::endl;
    // A stalled end's send at its bound waits for room a short while only.
    const NetworkTimeouts::ScopedOverride room(
        NetworkTimeoutList::SEND_ROOM,
        stall ? 150 : NetworkTimeoutList::kMilliseconds[NetworkTimeoutList::SEND_ROOM]);
    LossyUdpRelay relay(link);
    KT::RCPtr<LNetworkConnection> ends[2];
    ASSERT_NO_FATAL_FAILURE(LinkThrough(relay, ends));
    // What end i receives.
    const KT::RCPtr<LStreamCheck> checks[2] = {
        KT::RCPtr<LStreamCheck>(new LStreamCheck(sizes[1], &faults.sends[0])),
        KT::RCPtr<LStreamCheck>(new LStreamCheck(sizes[0], &faults.sends[1]))};
    const KT::RCPtr<LNetworkSocket> sockets[2] = {ends[0]->GetNetworkSocket(false),
                                                  ends[1]->GetNetworkSocket(false)};
    faults.sockets[0] = sockets[0].GetRaw();
    faults.sockets[1] = sockets[1].GetRaw();
    gRow.store(&faults);
    for (int side = 0; side < 2; ++side)
    {
        EXPECT_EQ(ends[side]->SetCallback(checks[side], channel), 0);
    }

    // Each send's result is one its trouble names and fits the end's state:
    // -1 exactly once the end is closed, the end's error once its channel
    // ended, and either at once. What a channel keeps stays within its bound
    // and one message of the largest size, in full parts.
    const std::size_t mostKept =
        NetworkSendBacklog::kMostBytes +
        (kLargest / NetworkWireFormat::kMaxPartPayloadSize + 1) *
            (LNetworkConnectionSendBuffer::BlockBytes(NetworkWireFormat::kMaxPartPayloadSize) +
             NetworkSendBacklog::kKeptOverheadBytes);
    std::atomic<bool> closed[2] = {false, false};
    std::atomic<bool> ended[2] = {false, false};
    std::atomic<int> sent{0};
    std::atomic<int> succeeded{0};
    std::atomic<int> roomFailures{0};
    const auto send = [&](int side, std::size_t index)
    {
        const auto start = std::chrono::steady_clock::now();
        const NetworkError result =
            ends[side]->SendMessage(BufferOf(MakeMessage(index, sizes[side][index])), channel);
        const auto took = std::chrono::steady_clock::now() - start;
        if (result != NETWORK_NO_ERROR)
        {
            checks[1 - side]->Skip(index);
        }
        sent.fetch_add(1);
        succeeded.fetch_add(result == NETWORK_NO_ERROR ? 1 : 0);
        roomFailures.fetch_add(result == NETWORK_OBJECT_OUT_OF_MEMORY ? 1 : 0);
        const NetworkError(&results)[3] = kTroubles[static_cast<int>(trouble)].results;
        const bool listed = std::find(std::begin(results), std::end(results), result) != std::end(results);
        const bool fits = closed[side]
                              ? result == kNoSocket
                              : result != kNoSocket && (!ended[side] || result == NETWORK_CONNECTION_CLOSED);
        const bool endError = result == kNoSocket || result == NETWORK_CONNECTION_CLOSED;
        ended[side] = ended[side] || result == NETWORK_CONNECTION_CLOSED;
        EXPECT_TRUE(listed && fits && (!endError || took < kAtOnce))
            << row << ": end " << side << (closed[side] ? " (closed)" : (ended[side] ? " (ended)" : ""))
            << ", message " << index << " returned " << result << " (" << GetNetworkErrorText(result).CStr()
            << ") after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        EXPECT_LE(ends[side]->GetSendBacklog(channel)->GetBytes(), mostKept) << row << ": end " << side;
        return result;
    };
    const auto close = [&](int side)
    {
        ends[side]->CloseConnection();
        checks[side]->MarkEnd(*ends[side]);
        closed[side] = true;
    };
    const auto count = [](const std::vector<NetworkError>& told, NetworkError error)
    { return static_cast<std::size_t>(std::count(told.begin(), told.end(), error)); };
    std::atomic<int> streamsDone{0};
    const auto stream = [&](int side)
    {
        tTestThread = true;
        NetworkError result = NETWORK_NO_ERROR;
        for (std::size_t index = 0;
             index < messages && result != kNoSocket && result != NETWORK_CONNECTION_CLOSED; ++index)
        {
            if (side == troubled && index == troubleAt)
            {
                // The trouble starts: the end's link stalls, the end closes or
                // its port goes, and from then on either port may go.
                const auto arrived = [&] { return std::min(checks[0]->Now().taken, checks[1]->Now().taken); };
                EXPECT_TRUE(live || Eventually([&] { return arrived() >= kChecked; }))
                    << row << ": only " << arrived() << " messages arrived before the trouble";
                relay.Stall(side, stall);
                if (trouble == Trouble::END_CLOSES)
                {
                    close(side);
                }
                else if (trouble == Trouble::PEER_VANISHES)
                {
                    relay.Refuse(refusePerMille);
                    EXPECT_TRUE(relay.SetGone(side)) << row;
                }
            }
            result = send(side, index);
        }
        streamsDone.fetch_add(1);
    };
    std::thread senders[2] = {std::thread(stream, 0), std::thread(stream, 1)};
    if (stall)
    {
        // The stall lasts until a send of the stalled end waited for room in
        // vain.
        EXPECT_TRUE(
            Eventually([&] { return roomFailures.load() != 0 || streamsDone.load() == 2; }, 6 * kBound));
        EXPECT_NE(roomFailures.load(), 0) << "the stalled end never ran out of room";
        relay.Stall(troubled, false);
    }
    for (std::thread& sender : senders)
    {
        sender.join();
    }
    EXPECT_TRUE(!live || 2 * succeeded.load() >= sent.load())
        << "only " << succeeded.load() << " of " << sent.load() << " sends succeeded";
    // An end whose port is gone learns of it from its next send at the
    // latest, and is told; one left on its own is closed (again, maybe), as a
    // program whose peer vanished would close it. A refusal may still take a
    // port away meanwhile: an end told its peer left must have lost its port,
    // one that lost it here must be told.
    bool gone[2] = {false, false};
    for (int side = 0; side < 2 && !live; ++side)
    {
        gone[side] = relay.IsGone(side);
        if (gone[side])
        {
            send(side, messages);
            EXPECT_TRUE(
                Eventually([&] { return count(checks[side]->Now().told, NETWORK_CONNECTION_CLOSED) != 0; }))
                << "end " << side << " was never told its peer left";
            ended[side] = true;
        }
        else
        {
            close(side);
        }
    }
    for (int side = 0; side < 2; ++side)
    {
        // Everything sent successfully to a live peer arrives. The worker
        // reports an acknowledgement or a resend request that it could not
        // send, and goes on: only the hook's failures and a departed peer may
        // be told. A live end's worker may still tell one meanwhile: what was
        // told is read once, and the failures it may tell after that.
        EXPECT_TRUE(!live || checks[side]->WaitFor(messages, 6 * kBound));
        const LStreamCheck::State state = checks[side]->Now();
        EXPECT_EQ(state.failure, "") << "at end " << side;
        const std::size_t failed = count(state.told, NETWORK_SEND_FAILED);
        const std::size_t left = count(state.told, NETWORK_CONNECTION_CLOSED);
        EXPECT_LE(failed, faults.controlFailures[side].load())
            << "end " << side << " was told of sends that did not fail";
        EXPECT_TRUE(left <= 1 && left >= (gone[side] ? 1u : 0u) && (left == 0 || relay.IsGone(side)))
            << "end " << side << " was told " << left << " times that its peer left";
        EXPECT_EQ(state.told.size(), failed + left) << "end " << side << " was told of other errors";
        EXPECT_TRUE(Eventually([&] { return ends[side]->GetSendBacklog(channel)->GetBytes() == 0; }))
            << "end " << side << " still keeps messages";
    }
    for (int side = 0; side < 2 && !live; ++side)
    {
        // After its end a send fails at once, not after waiting for room; from
        // the moment the call that ended it returned, nothing leaves the end,
        // and once its worker has run since, it waits as long as when idle.
        const NetworkError result = send(side, messages + 1);
        EXPECT_NE(result, NETWORK_NO_ERROR) << "end " << side;
        const LStreamCheck::EndMark mark =
            checks[side]->Now().end.value_or(LStreamCheck::EndMark{~0ull, ~0ull});
        EXPECT_TRUE(Eventually([&] { return ends[side]->GetAcknowledgementRuns() > mark.runsBegun; }))
            << "end " << side << " never ended, or its worker never ran since";
        EXPECT_EQ(ends[side]->GetAcknowledgementWaitMilliseconds(), LNetworkConnection::kAckWaitMilliseconds)
            << "the worker of end " << side << " does not sleep";
        const std::uint64_t sends = faults.sends[side].load();
        EXPECT_EQ(sends, mark.sends) << "end " << side << " still sends after its end"
                                     << SentBetween(faults, side, mark.sends, sends);
    }
    for (int side = 0; side < 2; ++side)
    {
        EXPECT_EQ(ends[side]->RemoveCallback(checks[side], channel), 0);
        ends[side]->CloseConnection();
    }
    gRow.store(nullptr);
}

// Runs the seeds with the send-fault hook in place, or only the one
// VELQUIN_LOSSY_SEED names; true when it ran them all.
bool RunSeeds(std::uint32_t first, std::uint32_t count)
{
    const char* const replay = std::getenv("VELQUIN_LOSSY_SEED");
    if (replay != nullptr)
    {
        const char* const last = replay + std::strlen(replay);
        const std::from_chars_result read = std::from_chars(replay, last, first);
        if (read.ec != std::errc() || read.ptr != last)
        {
            ADD_FAILURE() << "VELQUIN_LOSSY_SEED=\"" << replay << "\" is not a seed from 0 to "
                          << std::numeric_limits<std::uint32_t>::max();
            return false;
        }
        count = 1;
    }
    const NetworkSendFaults::Hook previous = NetworkSendFaults::Exchange(&FailSome);
    std::fill(std::begin(gSiteFailures), std::end(gSiteFailures), 0u);
    for (std::uint64_t seed = first; seed < std::uint64_t{first} + count && !testing::Test::HasFatalFailure();
         ++seed)
    {
        RunRow(static_cast<std::uint32_t>(seed));
    }
    static_cast<void>(NetworkSendFaults::Exchange(previous));
    return replay == nullptr;
}

TEST(NetworkReliableLossyLink, EverySeedOfTheTableKeepsDeliveryBoundsAndEndingsAndFailsEverySendSite)
{
    // One seed of each trouble.
    if (RunSeeds(1, static_cast<std::uint32_t>(Trouble::COUNT)))
    {
        for (std::size_t site = 0; site < Site::SITE_COUNT; ++site)
        {
            EXPECT_GT(gSiteFailures[site].load(), 0u) << "no seed failed " << kSiteNames[site];
        }
    }
}

TEST(NetworkReliableLossyLinkSoak, ManyMoreSeedsKeepDeliveryBoundsAndEndings)
{
    static_cast<void>(RunSeeds(1000, 40 * static_cast<std::uint32_t>(Trouble::COUNT)));
}

} // namespace
