alter table home_projects
    add column if not exists visibility text not null default 'public' check (visibility in ('public', 'private'));

-- Null until a cloud record that carries the field has been stored.
alter table channel_cache add column if not exists visibility text;
