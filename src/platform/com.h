#pragma once
// The system's object apartments, for the threads that use the sound objects.
// Nothing to do on Linux.

namespace sorvane {

// The calling thread's membership of the multithreaded apartment, for as long as
// the object lives: each capture thread that calls the sound objects holds one.
class ComApartment {
public:
    ComApartment();
    ~ComApartment();
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;

private:
    bool joined_ = false;  // true when the destructor owes the system a leave
};

// Keeps the multithreaded apartment in existence without joining the calling
// thread to it: threads in no apartment (the host's, the mux thread) then use the
// sound objects as implicit members, and the host's thread is left as it was.
// The loopback objects hold one for as long as they live.
class MtaUsage {
public:
    MtaUsage();
    ~MtaUsage();
    MtaUsage(const MtaUsage&) = delete;
    MtaUsage& operator=(const MtaUsage&) = delete;

private:
    void* cookie_ = nullptr;  // the system's token for the release; null: nothing held
};

}  // namespace sorvane
