alter table email_views add column if not exists icon text;
alter table email_views add column if not exists color text;
