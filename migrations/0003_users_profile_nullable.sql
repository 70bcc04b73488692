-- A person known only by the identity provider may not have a name or an address yet.
alter table users alter column name drop not null;
alter table users alter column email drop not null;
