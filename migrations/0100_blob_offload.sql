-- Large files live in the object store; the repository holds a pointer to their content address.
alter table files add column if not exists blob_sha256 text;
alter table files add column if not exists blob_uploaded boolean not null default false;
