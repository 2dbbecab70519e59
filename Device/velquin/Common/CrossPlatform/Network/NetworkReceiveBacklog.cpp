/*
 * Implements the backlog's counts and waiting. Take and GiveBack move messages and bytes together
 * as one packed word in a single atomic step, and GiveBack wakes a held-back receiver once the
 * total falls to the resume level. HasRoom judges against the read-ahead cap while anything is
 * awaited, else the bound; WaitForRoom waits on the signal between Enter and Leave.
 */
#include "velquin/Common/CrossPlatform/Network/NetworkReceiveBacklog.h"

void NetworkReceiveBacklog::Take(std::size_t bytes, std::size_t messages) noexcept
{
    mHeld.fetch_add(Held(bytes, messages));
}

void NetworkReceiveBacklog::GiveBack(std::size_t bytes, std::size_t messages) noexcept
{
    // fetch_sub returns the value before the subtraction, so the share is subtracted once more to
    // get the new total.
    const std::uint64_t held = mHeld.fetch_sub(Held(bytes, messages)) - Held(bytes, messages);
    if (IsLow(held))
    {
        mSignal.Wake();
    }
}

bool NetworkReceiveBacklog::TakeAssembling(std::size_t bytes) noexcept
{
    std::size_t held = mAssembling.load();
    do
    {
        // Comparing against kMostAssemblingBytes - held, not held + bytes, keeps the sum from
        // wrapping; a failed exchange reloads held and checks again.
        if (held > kMostAssemblingBytes || bytes > kMostAssemblingBytes - held)
        {
            return false;
        }
    } while (!mAssembling.compare_exchange_weak(held, held + bytes));
    return true;
}

void NetworkReceiveBacklog::BeginReplyWait() noexcept
{
    mReplyWaits.fetch_add(1);
    mSignal.Wake();
}

void NetworkReceiveBacklog::EndReplyWait() noexcept
{
    mReplyWaits.fetch_sub(1);
}

void NetworkReceiveBacklog::Wake() noexcept
{
    mSignal.Wake();
}

void NetworkReceiveBacklog::Close() noexcept
{
    mSignal.Close();
}

bool NetworkReceiveBacklog::HasRoom(std::size_t messages, std::size_t bytes, bool awaited) const noexcept
{
    const std::uint64_t held = mHeld.load();
    if (awaited || mReplyWaits.load() != 0)
    {
        return MessagesOf(held) + messages < kMostReadAheadMessages &&
               BytesOf(held) + bytes < kMostReadAheadBytes;
    }
    return MessagesOf(held) + messages < kMostMessages && BytesOf(held) + bytes < kMostBytes;
}

bool NetworkReceiveBacklog::WaitForRoom(unsigned int milliseconds)
{
    mSignal.Enter();
    const auto hasRoom = [this]
    { return mSignal.IsClosed() || IsLow(mHeld.load()) || (mReplyWaits.load() != 0 && HasRoom(0, 0)); };
    bool room = hasRoom();
    if (!room)
    {
        // A release meant for Wake only makes this one look again early.
        const bool released = mSignal.Wait(milliseconds);
        room = hasRoom() || released;
    }
    // A connection of two receivers may have both waiting.
    mSignal.Leave();
    return room;
}

bool NetworkReceiveBacklog::IsLow(std::uint64_t held) noexcept
{
    // With kResumeDivisor 2, a receiver resumes at 4 MiB held and half of kMostMessages.
    return MessagesOf(held) <= kMostMessages / kResumeDivisor && BytesOf(held) <= kMostBytes / kResumeDivisor;
}
