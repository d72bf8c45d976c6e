// The Linux desktop backend's services are added here as they are written.
namespace vorrel::platform::x11 {}
