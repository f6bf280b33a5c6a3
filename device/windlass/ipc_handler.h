#pragma once
// The daemon's side of its local IPC service "upgrade" on "/var/upgrade_path":
// other camera processes start the install of a package that lies on the
// camera ("upgrade_start"), poll its progress ("upgrade_status"), end it with
// a reboot ("upgrade_finish"), register processes to stop before an install
// ("process") and change the log level ("set_log_level").
//
// Every reply has the form tamvel://upgrade?func=F[&step=S][&upgrade_type=U],
// "func" naming the type of the package being installed.

// The handler given to T_ipc_server_init2; called on the IPC server thread,
// one request at a time. Always writes a reply into `reply` (IPC_REPLY_MAX
// bytes, NUL-terminated) and its length; returns 0.
int ipc_msg_get_fp(unsigned char* request, int request_len, unsigned char* reply, int* reply_len);
