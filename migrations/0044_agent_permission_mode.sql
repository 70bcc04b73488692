alter table agent_threads add column if not exists permission_mode text not null default 'ask';
