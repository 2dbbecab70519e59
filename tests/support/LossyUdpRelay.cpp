/*
 * Implements the relay: the constructor binds one non-blocking loopback socket per side and a wake
 * pipe, and Start connects each socket to its peer and launches the relay thread. Run loops on
 * poll over both sockets and the pipe. Each pass it closes the sides the test asked for, sends
 * held datagrams that are due, then drains each socket through Decide, which picks a datagram's
 * fate and passes it to Forward. The test thread steers only through atomics and Wake, and the
 * destructor stops and joins the thread before closing any descriptor.
 */
#include "support/LossyUdpRelay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "support/RawTcpPeer.h"
#include "support/TestPorts.h"

namespace RawPeer
{

namespace
{

constexpr std::size_t kDatagramRoom = 65536;
// How long a datagram is held back for reordering.
constexpr unsigned int kHoldMilliseconds = 2;
// Room for bursts of full packets while the relay thread is busy.
constexpr int kSocketBufferBytes = 4 * 1024 * 1024;

// A socket on 127.0.0.1 at a port the kernel chooses outside the default
// range, or -1.
int BindLoopback(std::uint16_t& port)
{
    for (int attempt = 0; attempt < 16; ++attempt)
    {
        // Non-blocking, so that Run's receive loop ends when the socket is empty instead of
        // blocking the relay thread.
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
        {
            return -1;
        }
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBufferBytes, sizeof(kSocketBufferBytes));
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBufferBytes, sizeof(kSocketBufferBytes));
        // A port of 0 means the bind failed; the socket is closed and a fresh one tried, up to 16
        // times.
        port = TestPorts::BindOutsideDefaultRange(fd);
        if (port != 0)
        {
            return fd;
        }
        ::close(fd);
    }
    return -1;
}

// Connecting a UDP socket fixes where send goes and makes recv accept datagrams only from that
// peer.
bool ConnectTo(int fd, std::uint16_t port)
{
    const sockaddr_in peer = TestPorts::LoopbackAddress(port);
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) == 0;
}

} // namespace

// The second generator's seed is derived from the same seed, so the two directions draw different
// sequences yet both depend on options.seed alone.
LossyUdpRelay::LossyUdpRelay(const Options& options)
    : mOptions(options), mRandom{std::mt19937(options.seed), std::mt19937(options.seed * 2654435761u + 1)}
{
    mSockets[0] = BindLoopback(mPorts[0]);
    mSockets[1] = BindLoopback(mPorts[1]);
    // On failure both ends stay -1: Start then refuses, and Wake writes nothing.
    if (::pipe2(mWake, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        mWake[0] = mWake[1] = -1;
    }
}

LossyUdpRelay::~LossyUdpRelay()
{
    // The flag is set before the wake so the thread sees it once poll returns; joining comes
    // before closing because the relay thread uses these descriptors.
    mStopping.store(true);
    Wake();
    if (mThread.joinable())
    {
        mThread.join();
    }
    for (int fd : {mSockets[0], mSockets[1], mWake[0], mWake[1]})
    {
        if (fd >= 0)
        {
            ::close(fd);
        }
    }
}

bool LossyUdpRelay::Start(std::uint16_t peer0Port, std::uint16_t peer1Port)
{
    // A joinable thread means Start already ran; a relay starts only once.
    if (mSockets[0] < 0 || mSockets[1] < 0 || mWake[0] < 0 || mThread.joinable())
    {
        return false;
    }
    if (!ConnectTo(mSockets[0], peer0Port) || !ConnectTo(mSockets[1], peer1Port))
    {
        return false;
    }
    mThread = std::thread([this] { Run(); });
    return true;
}

LossyUdpRelay::Counts LossyUdpRelay::GetCounts() const
{
    return Counts{mForwarded.load(), mDropped.load(), mDuplicated.load(), mReordered.load()};
}

bool LossyUdpRelay::SetGone(int side)
{
    mWantGone[side].store(true);
    Wake();
    // Close also sets mGone when Decide refuses a datagram, so either path ends the wait.
    return Eventually([&] { return IsGone(side); });
}

void LossyUdpRelay::Wake()
{
    const char wake = 1;
    [[maybe_unused]] const ssize_t written = mWake[1] >= 0 ? ::write(mWake[1], &wake, 1) : 0;
}

void LossyUdpRelay::Close(int side)
{
    // Marking the side wanted gone stops Run from trying to close it again.
    mWantGone[side].store(true);
    if (mSockets[side] >= 0)
    {
        ::close(mSockets[side]);
        mSockets[side] = -1;
        mGone[side].store(true);
    }
}

void LossyUdpRelay::Forward(int toSide, const std::uint8_t* bytes, std::size_t size)
{
    // A closed side, a full buffer or a peer gone loses the datagram, as a
    // network would.
    [[maybe_unused]] const ssize_t sent =
        mSockets[toSide] >= 0 ? ::send(mSockets[toSide], bytes, size, MSG_NOSIGNAL) : -1;
    // Counts attempts, including failed sends; a duplicated datagram counts twice.
    mForwarded.fetch_add(1);
}

void LossyUdpRelay::Decide(int from, const std::uint8_t* bytes, std::size_t size)
{
    std::mt19937& random = mRandom[from];
    // With the defaults (10, 5, 5, 0) the bands are: 0–9 dropped, 10–14 duplicated, 15–19
    // reordered, no delay band since delayTo equals reorderTo at 20, and 20–99 forwarded once.
    const unsigned int roll = random() % 100;
    // Consecutive bands of the roll, one per fate.
    const unsigned int duplicateTo = mOptions.dropPercent + mOptions.duplicatePercent;
    const unsigned int reorderTo = duplicateTo + mOptions.reorderPercent;
    const unsigned int delayTo = reorderTo + mOptions.delayPercent;
    const unsigned int refusePerMille = mRefusePerMille.load();
    // This draw is taken only when refusals are on, so turning them on shifts every later roll of
    // that direction.
    if (refusePerMille != 0 && random() % 1000 < refusePerMille)
    {
        Close(from);
    }
    else if (mStalled[from].load() || roll < mOptions.dropPercent)
    {
        mDropped.fetch_add(1);
    }
    else if (roll >= duplicateTo && roll < delayTo)
    {
        const bool reorder = roll < reorderTo;
        mReordered.fetch_add(reorder ? 1 : 0);
        // Reorder holds for a fixed 2 ms; a delay draws 1 to kMostDelayMilliseconds, and only
        // reorders are counted.
        const unsigned int milliseconds = reorder ? kHoldMilliseconds : 1 + random() % kMostDelayMilliseconds;
        mHeld.emplace(Clock::now() + std::chrono::milliseconds(milliseconds),
                      std::make_pair(1 - from, std::vector<std::uint8_t>(bytes, bytes + size)));
    }
    else
    {
        if (roll < duplicateTo)
        {
            mDuplicated.fetch_add(1);
            Forward(1 - from, bytes, size);
        }
        Forward(1 - from, bytes, size);
    }
}

void LossyUdpRelay::Run()
{
    std::vector<std::uint8_t> datagram(kDatagramRoom);
    while (!mStopping.load())
    {
        // Closes the ports the test asked for.
        for (int side = 0; side < 2; ++side)
        {
            if (mWantGone[side].load() && mSockets[side] >= 0)
            {
                Close(side);
            }
        }
        // Looks every millisecond for held datagrams that are due; a closed
        // side's -1 is left out.
        pollfd entries[3] = {{mSockets[0], POLLIN, 0}, {mSockets[1], POLLIN, 0}, {mWake[0], POLLIN, 0}};
        // With nothing held, poll waits until a socket or the pipe is ready; any error other than
        // EINTR ends the thread.
        if (::poll(entries, 3, mHeld.empty() ? -1 : 1) < 0 && errno != EINTR)
        {
            return;
        }
        char drained[16];
        while (::read(mWake[0], drained, sizeof(drained)) > 0)
        {
        }
        while (!mHeld.empty() && mHeld.begin()->first <= Clock::now())
        {
            const auto& [toSide, bytes] = mHeld.begin()->second;
            Forward(toSide, bytes.data(), bytes.size());
            mHeld.erase(mHeld.begin());
        }
        for (int from = 0; from < 2; ++from)
        {
            // The socket is checked on every pass because Decide may close this side while it is
            // being drained.
            while (mSockets[from] >= 0)
            {
                const ssize_t got = ::recv(mSockets[from], datagram.data(), datagram.size(), 0);
                if (got < 0)
                {
                    break;
                }
                Decide(from, datagram.data(), static_cast<std::size_t>(got));
            }
        }
    }
}

} // namespace RawPeer
