-- What a file looked like on disk when its bytes were last read and found to hold the row's
-- content: its inode, mode, size and modification and change times, joined by "@" to the hash of
-- those bytes. A sweep that finds the file still so, and the row still holding that hash, need not
-- read the file again. Null until a sweep reads the file, and for a file whose times were too
-- recent to tell a later change from it.
alter table files add column if not exists disk_stat text;
