#pragma once
// The calling thread's membership of the system's multithreaded object apartment,
// for as long as the object lives: each capture thread holds one, so the sound
// objects it uses stay valid there. Nothing to do on Linux.

namespace sorvane {

class ComApartment {
public:
    ComApartment();
    ~ComApartment();
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;

private:
    bool joined_ = false;  // true when the destructor owes the system a leave
};

}  // namespace sorvane
