// The backup dialogs as the application dialogs open them, and the shell's one-file dialog.
export { BackupDialog } from "@/features/backup/components/BackupDialog";
export { chooseOneFile } from "@/features/backup/api/file-dialogs";
