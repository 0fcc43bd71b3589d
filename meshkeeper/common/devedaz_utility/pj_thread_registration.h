// Process-wide bookkeeping that lets any thread call into the SIP stack, which
// refuses calls from threads it does not know.
#pragma once

#include <memory>

// What the registration needs of the SIP stack's thread library. The SIP work
// supplies the real one; until it is set, the stack cannot be initialised and
// no thread can register.
class sip_thread_library
{
public:
    static constexpr int descriptor_size = 256;

    virtual ~sip_thread_library() = default;
    virtual int init() = 0; // 0 on success
    virtual void shutdown() = 0;
    virtual bool is_registered() = 0;
    // Registers the calling thread under name with the given descriptor block,
    // which must stay valid until clean-up. 0 on success.
    virtual int register_thread(const char *name, void *descriptor) = 0;
};

class pj_thread_registration
{
public:
    static void set_thread_library(std::shared_ptr<sip_thread_library> library);

    static void init_thread_registration();
    static bool validate_calling_thread();
    static void clean_up_thread_registration();
};
