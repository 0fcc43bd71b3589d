#pragma once

#include <condition_variable>
#include <mutex>

namespace burrowd {

// Lets an owner close an object and wait until no operation is running inside it.
class ActivityGate
{
public:
    // Enters an operation; false (and nothing entered) once the gate is closed.
    bool Enter();
    void Leave();
    // Waits until no operation is inside.
    void WaitIdle();
    // Closes the gate once; the call that closes it waits until idle.
    void Close();

    // Runs one operation under the gate.
    class Scope
    {
    public:
        explicit Scope(ActivityGate &gate) : gate_(gate), entered_(gate.Enter()) {}
        ~Scope()
        {
            if (entered_)
                gate_.Leave();
        }
        explicit operator bool() const { return entered_; }

    private:
        ActivityGate &gate_;
        bool entered_;
    };

private:
    std::mutex lock_;
    std::condition_variable idle_;
    bool closed_ = false;
    int active_ = 0;
};

} // namespace burrowd
