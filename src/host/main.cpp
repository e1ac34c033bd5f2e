// tesmora: the task, with the services the program runs beside it.
#include "host/frontend.h"
#include "web/service.h"

int main(int argc, char** argv) {
    WebService web;  // --http
    FrontendService* const services[] = {
        &web,
    };
    return frontend_main(argc, argv, services);
}
