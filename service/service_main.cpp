// The command line, service_main with its status reports, the control handler
// and the worker thread that runs the Coordinator.
#include "service/service.h"
#include "coordinator/coordinator.h"
#include "events/message_ids.h"
#include "events/report.h"
#include "platform/instance.h"
#include "platform/os_error.h"
#include "platform/secure.h"
#include "platform/service_host.h"
#include "platform/sync.h"
#include "platform/text.h"

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <mutex>

// Reports keep the fields they do not set from the report before.
static service_status_record service_status = {SERVICE_TYPE_OWN_PROCESS, 0, 0, 0, 0, 0, 0};
static os_handle *stop_event;
// The worker's result, read by service_main once the worker has ended.
static uint32_t worker_result;
// Orders a stop control against the end of the run, so that the handler never
// sets a stop_event that is already closed.
static std::mutex status_lock;

static constexpr uint32_t ERROR_CAN_NOT_COMPLETE_CODE = 1003;
static constexpr uint32_t ERROR_SERVICE_ALREADY_RUNNING_CODE = 1056;

// The caller holds status_lock: the handler runs on a thread of its own.
static bool report_status(uint32_t state, uint32_t controls, uint32_t exit_code,
                          uint32_t check_point)
{
    service_status.current_state = state;
    service_status.controls_accepted = controls;
    service_status.win32_exit_code = exit_code;
    service_status.check_point = check_point;
    return service_set_status(&service_status);
}

void service_control_handler(uint32_t control)
{
    // A shutdown is a stop too: the server must learn that the cards are gone.
    if (control != SERVICE_CONTROL_CODE_STOP && control != SERVICE_CONTROL_CODE_SHUTDOWN &&
        control != SERVICE_CONTROL_CODE_PRESHUTDOWN)
        return;
    std::lock_guard<std::mutex> hold(status_lock);
    if (service_status.current_state != SERVICE_STATE_RUNNING)
        return;
    service_status.wait_hint = 20000;
    if (!report_status(SERVICE_STATE_STOP_PENDING, 0, 0, 1))
        report_win32_error(MSG_STOP_PENDING_REPORT_FAILED);
    event_set(stop_event);
}

static uint32_t service_worker(void *)
{
    report_event(MSG_SERVICE_STARTED);
    if (run_coordinator(&stop_event) != 0) {
        report_event(MSG_SERVICE_FAILED);
        worker_result = ERROR_CAN_NOT_COMPLETE_CODE;
    } else {
        report_event(MSG_SERVICE_STOPPED);
        worker_result = 0;
    }
    return worker_result;
}

static void run_worker_and_wait(void)
{
    os_handle *worker = thread_start(service_worker, nullptr);
    if (worker == nullptr)
        report_win32_error_and_exit(MSG_WORKER_THREAD_FAILED);
    wait_one(worker, WAIT_NO_LIMIT);
    handle_close(worker);
}

static void run_foreground(void)
{
    stop_event = event_create(false, false);
    if (stop_event == nullptr)
        exit(static_cast<int>(report_win32_error(MSG_STOP_EVENT_FAILED)));
    run_worker_and_wait();
    deregister_event_source();
    handle_close(stop_event);
    stop_event = nullptr;
}

int run_debug(void)
{
    service_main(0, nullptr);
    // 1 rather than the code told to the service manager: exit codes above 255
    // do not survive on Linux, and 1 is what the Linux service exits with.
    return worker_result != 0 ? 1 : 0;
}

// Two copies would post conflicting card lists under two identities. A lock
// that cannot be taken at all is told and does not stop the service.
static bool another_copy_runs(void)
{
    uint32_t code = instance_lock_take();
    if (code == 0)
        return false;
    if (code == INSTANCE_LOCK_HELD) {
        report_event(MSG_ANOTHER_COPY_RUNNING);
        return true;
    }
    char name[4200];
    instance_lock_name(name, sizeof name);
    char code_text[16];
    snprintf(code_text, sizeof code_text, "%08X", static_cast<unsigned>(code));
    char text[1024];
    os_error_utf8(code, text, sizeof text);
    report_strings(MSG_INSTANCE_LOCK_FAILED, {name, code_text, text});
    return false;
}

void service_main(uint32_t, wchar_t **argv)
{
    register_event_source();
    if (argv == nullptr) {
        if (another_copy_runs()) {
            worker_result = ERROR_SERVICE_ALREADY_RUNNING_CODE;
            deregister_event_source();
            return;
        }
        run_foreground();
        return;
    }
    if (!service_register_handler(SERVICE_NAME, service_control_handler))
        report_win32_error_and_exit(MSG_CONTROL_HANDLER_FAILED);

    {
        std::lock_guard<std::mutex> hold(status_lock);
        service_status.wait_hint = 10000;
        if (!report_status(SERVICE_STATE_START_PENDING, 0, 0, 1))
            report_win32_error(MSG_START_PENDING_REPORT_FAILED);

        if (another_copy_runs()) {
            deregister_event_source();
            if (!report_status(SERVICE_STATE_STOPPED, 0, ERROR_SERVICE_ALREADY_RUNNING_CODE, 0))
                report_win32_error(MSG_STOPPED_REPORT_FAILED);
            return;
        }
        stop_event = event_create(false, false);
        if (stop_event == nullptr) {
            uint32_t code = report_win32_error(MSG_STOP_EVENT_FAILED);
            if (!report_status(SERVICE_STATE_STOPPED, 0, code, 0))
                report_win32_error(MSG_STOPPED_REPORT_FAILED);
            exit(static_cast<int>(code));
        }
        if (!report_status(SERVICE_STATE_RUNNING,
                           SERVICE_ACCEPTS_STOP | SERVICE_ACCEPTS_PRESHUTDOWN, 0, 0))
            report_win32_error_and_exit(MSG_RUNNING_REPORT_FAILED);
    }

    run_worker_and_wait();

    deregister_event_source();
    std::lock_guard<std::mutex> hold(status_lock);
    // A failed run is told to the service manager too, so that its recovery
    // (restart) applies.
    if (!report_status(SERVICE_STATE_STOPPED, 0, worker_result, 0))
        report_win32_error(MSG_STOPPED_REPORT_FAILED);
    handle_close(stop_event);
    stop_event = nullptr;
}

int run_service_dispatch(void)
{
    report_set_service_mode(true);
    return static_cast<int>(service_dispatch(SERVICE_NAME, service_main));
}
