import textwrap

import pytest

from conftest import function, section_info

DATABASE_KEYS = [
    "function_type", "crud_type", "detected_orm", "is_model_method", "is_crud_operation", "is_query_function",
    "is_validation_function", "is_migration_function", "is_transaction_function", "is_async_database",
    "has_database_operations", "uses_raw_sql", "has_relationships", "has_validation", "transaction_type",
    "validation_type", "model_method_type", "has_model_params", "has_session_params", "has_connection_params",
    "has_query_params", "model_params", "session_params", "connection_params", "query_params",
    "database_operations", "orm_methods", "sql_queries", "validation_patterns", "relationship_patterns",
]

EMAIL_KEYS = [
    "email_system", "email_type", "is_django_email", "is_flask_mail", "is_fastapi_mail", "is_sendgrid", "is_mailgun",
    "is_postmark", "is_aws_ses", "is_smtp", "is_template_email", "is_notification", "is_newsletter",
    "is_email_validation", "is_async_email", "has_attachments", "has_html_content", "has_email_queue",
    "has_recipient_params", "has_subject_params", "has_content_params", "has_template_params",
    "has_attachment_params", "email_params", "email_operations", "template_operations", "validation_operations",
    "queue_operations", "service_operations",
]

JOB_KEYS = [
    "job_system", "job_type", "is_celery_task", "is_rq_job", "is_dramatiq_actor", "is_scheduled_job",
    "is_periodic_task", "is_async_job", "is_ray_task", "is_dask_task", "is_prefect_flow", "is_airflow_dag",
    "has_retry_logic", "has_queue_operations", "has_error_handling", "has_job_chaining", "has_self_param",
    "has_context_param", "has_queue_param", "has_job_param", "job_params", "task_options", "job_operations",
    "queue_operations", "retry_patterns", "error_handling_patterns", "chaining_patterns",
]

FLAGS = ["is_django", "is_database", "is_job", "is_email"]



def fires(section, body):
    """Whether a section fires for a function that only its body can make fire."""
    record = function("def upload(a):\n" + textwrap.indent(body, "    ") + "\n")
    return record["is_" + section]


# ---------------------------------------------------------------- placement


def test_flags_follow_their_info_in_order():
    record = function("""
        @login_required
        def send_job_email(request, db):
            Book.objects.all()
    """)
    keys = list(record)
    positions = [keys.index(k) for k in FLAGS]
    assert positions == sorted(positions)
    for flag in FLAGS:
        assert keys.index(flag.replace("is_", "") + "_info") == keys.index(flag) - 1
    assert list(record["database_info"]) == DATABASE_KEYS
    assert list(record["email_info"]) == EMAIL_KEYS


@pytest.mark.parametrize("source", [
    "def helper(a, b):\n    return a + b\n",
    "def upload(x):\n    pass\n",
    "def getter(x):\n    pass\n",
    "def runner():\n    pass\n",
    "@(lambda f: f)\ndef plain():\n    pass\n",
])
def test_plain_functions_fire_nothing(source):
    record = function(source)
    for flag in FLAGS:
        assert record[flag] is False
        assert flag.replace("is_", "") + "_info" not in record


# ---------------------------------------------------------------- database


@pytest.mark.parametrize("source,expected", [
    # Django ORM, found by the body alone.
    ("""
     def active_users(request):
         users = User.objects.filter(active=True)
         Book.objects.select_related("author")
         return users
     """,
     dict(function_type="unknown", detected_orm="django", has_database_operations=True,
          database_operations=["User.objects.filter", "Book.objects.select_related"],
          orm_methods=["User.objects.filter", "Book.objects.select_related"],
          relationship_patterns=["Book.objects.select_related"], has_relationships=True)),
    # SQLAlchemy session: an annotated session parameter is listed by its annotation and by its name.
    ("""
     def list_items(session: Session, search_term: str):
         result = session.execute(select(Item))
         session.commit()
         return result
     """,
     dict(detected_orm="sqlalchemy", session_params=["session", "session"], has_session_params=True,
          query_params=["search_term"], database_operations=["session.execute", "session.commit"])),
    ("""
     def save_profile(profile: models.Profile, instance, db: Optional[AsyncSession]):
         profile.full_clean()
     """,
     dict(function_type="crud", crud_type="save", model_params=["profile", "instance"],
          session_params=["db", "db"], validation_patterns=["profile.full_clean"], has_validation=True,
          detected_orm="unknown")),
    ("def get_engine(pool: Pool, url: str, conn):\n    pass\n",
     dict(crud_type="read", connection_params=["pool", "conn"], has_connection_params=True)),
    # Raw DB-API cursor: the driver's module name holds "sql"; no ORM is named.
    ("""
     def load_rows(path):
         conn = sqlite3.connect(path)
         cur = conn.cursor()
         cur.execute("SELECT 1")
         rows = cur.fetchall()
         conn.close()
     """,
     dict(detected_orm="unknown", database_operations=[], uses_raw_sql=True, sql_queries=["SELECT 1"])),
    # Decorators: the last component is what counts; a later body call overrides the ORM.
    ("""
     @transaction.atomic
     def transfer(a, b):
         db.session.add(a)
     """,
     dict(detected_orm="sqlalchemy", transaction_type="atomic", is_transaction_function=True,
          database_operations=["db.session.add"])),
    ("@hybrid_property\ndef full_name(self):\n    return self.first\n",
     dict(detected_orm="sqlalchemy", model_method_type="hybrid", is_model_method=True, model_params=[])),
    ("@validates('email')\ndef check_address(self, key, value):\n    return value\n",
     dict(detected_orm="sqlalchemy", validation_type="sqlalchemy_validates", is_validation_function=True)),
    ("@db_session\ndef flush_all():\n    pass\n", dict(detected_orm="unknown", transaction_type=None)),
    ("@my_transaction_wrapper\ndef transfer():\n    pass\n",
     dict(detected_orm="unknown", is_transaction_function=True, transaction_type=None)),
    # Name rules: first matching row.
    ("def remove_item(x):\n    pass\n", dict(function_type="crud", crud_type="delete", is_crud_operation=True)),
    ("def item_remove(x):\n    pass\n", dict(crud_type="delete")),
    ("def create_schema():\n    pass\n", dict(crud_type="create", is_migration_function=False)),
    ("def run_migrations():\n    pass\n", dict(function_type="migration", is_migration_function=True)),
    ("def search_books(term):\n    pass\n", dict(function_type="query", crud_type=None, is_query_function=True)),
    ("def user_model():\n    pass\n", dict(function_type="model_method", is_model_method=True)),
    ("async def fetch_users(conn, q):\n    users = await conn.fetch(q)\n",
     dict(is_async_database=True, database_operations=[], connection_params=["conn"], query_params=[])),
    # ORM groups: the first group that matches decides.
    ("def warm(u):\n    aioredis.from_url(u)\n", dict(detected_orm="redis")),
    ("def find_doc(q):\n    motor_collection.find_one(q)\n", dict(detected_orm="mongodb")),
    ("def get_cached(k):\n    return redis_pool.get(k)\n", dict(detected_orm="unknown")),
    ("def get_cached(k):\n    v = redis_pool.get(k)\n", dict(detected_orm="aioredis")),
    ("def open_db():\n    databases.Database(URL)\n", dict(detected_orm="databases")),
    ("def find_by_id(i):\n    Article.find_one(i)\n    pymongo.MongoClient()\n", dict(detected_orm="mongodb",
                                                                           orm_methods=["pymongo.MongoClient"])),
])
def test_database_record(source, expected):
    info = section_info(function(source), "database")
    assert list(info) == DATABASE_KEYS
    assert info.items() >= expected.items()


# ---------------------------------------------------------------- background jobs


@pytest.mark.parametrize("source,expected", [
    # Celery: a retry raised from the handler is not a call statement; the handler itself is error handling.
    ("""
     @shared_task(bind=True, max_retries=3)
     def build_report(self, report_id):
         try:
             render(report_id)
         except Exception as exc:
             raise self.retry(exc=exc)
     """,
     dict(job_system="celery", job_type="shared_task", is_celery_task=True, has_self_param=True,
          job_params=["report_id"], retry_patterns=[], error_handling_patterns=["try_except"])),
    # RQ: the enqueue is a queue operation; the system is named by decorators only.
    ("""
     def enqueue_report(report_id):
         q = Queue(connection=redis_conn)
         q.enqueue(build_report, report_id)
     """,
     dict(job_system="unknown", job_type="queue", queue_operations=["q.enqueue"], has_queue_operations=True)),
    ("@job('default')\ndef resize(path):\n    pass\n", dict(job_system="rq", job_type="rq_job", is_rq_job=True)),
    ("@dramatiq.actor(max_retries=3)\ndef process_upload(path):\n    pass\n",
     dict(job_system="dramatiq", job_type="dramatiq_actor", is_dramatiq_actor=True)),
    ("@sched.scheduled_job('interval', minutes=5)\ndef poll_feeds():\n    pass\n",
     dict(job_system="apscheduler", job_type="scheduled_job", is_scheduled_job=True)),
    ("@huey.task()\ndef thumbnail(path):\n    pass\n", dict(job_system="celery", job_type="celery_task")),
    ("@broker.task\nasync def ping(ctx):\n    pass\n",
     dict(job_system="celery", is_async_job=True, has_context_param=True)),
    ("def etl_job():\n    dag.add_task(extract)\n    flow.run()\n",
     dict(job_system="prefect", is_airflow_dag=True, is_prefect_flow=True,
          job_operations=["dag.add_task", "flow.run"])),
    ("def fan_out_job(items):\n    chord(header)(callback)\n    group_tasks.apply()\n",
     dict(chaining_patterns=["group_tasks.apply"], has_job_chaining=True)),
    ("def cleanup_job():\n    log.exception('x')\n", dict(error_handling_patterns=["log.exception"])),
])
def test_job_record_of_realistic_functions(source, expected):
    info = section_info(function(source), "job")
    assert list(info) == JOB_KEYS
    assert info.items() >= expected.items()


@pytest.mark.parametrize("source,expected", [
    ("def process_payments(x): pass", dict(job_type="processor", job_system="unknown")),
    ("def send_periodic_task(x): pass", dict(job_type="periodic_task", is_periodic_task=True)),
    ("def nightly_cron_job(): pass", dict(job_type="cron_job", is_scheduled_job=True)),
    ("async def run_async(): pass", dict(job_type="async", is_async_job=True)),
    ("@shared_task(bind=True)\ndef send(x): pass",
     dict(job_system="celery", is_celery_task=True, job_type="shared_task", task_options={"bind": True})),
    ("@app.task\ndef send(x): pass", dict(job_system="celery", job_type="celery_task")),
    ("@irq_handler\ndef send(x): pass", dict(job_system="rq", is_rq_job=True, job_type="unknown")),
    ("@huey.periodic_task\ndef send(): pass", dict(job_system="celery", job_type="periodic_task")),
    ("@arq_worker\ndef send(): pass", dict(job_system="rq", is_rq_job=True, is_async_job=False)),
    ("@taskiq_broker\ndef send(): pass", dict(job_system="taskiq", job_type="unknown")),
    ("@nightly_cron\ndef send(): pass", dict(job_system="unknown", is_scheduled_job=True)),
    ("@as_async\ndef send(): pass", dict(job_system="unknown", is_async_job=True, is_scheduled_job=False)),
    ("@sched.scheduled_job('cron')\ndef nightly_cron_job(): pass",
     dict(job_system="apscheduler", job_type="scheduled_job", is_scheduled_job=True)),
    ("def gather_job(refs):\n    ray.get(refs)",
     dict(job_system="ray", is_ray_task=True, job_operations=["ray.get"])),
    ("def gather_job():\n    client.submit(fn)\n    x = dask.compute(y)",
     dict(job_system="dask", is_dask_task=True, job_operations=["client.submit", "dask.compute"])),
    ("def retry_task(self, e):\n    self.retry(exc=e)",
     dict(job_system="unknown", retry_patterns=["self.retry"], has_retry_logic=True)),
    ("def my_task():\n    try:\n        go()\n    except E:\n        pass",
     dict(error_handling_patterns=["try_except"], has_error_handling=True)),
    ("def my_task():\n    if a:\n        task_queue.put(item)\n    else:\n        chain_group.apply()",
     dict(queue_operations=["task_queue.put"], has_queue_operations=True,
          chaining_patterns=["chain_group.apply"], has_job_chaining=True)),
    ("def my_task(uid):\n    send_email.delay(uid)",
     dict(job_system="unknown", job_operations=[], retry_patterns=[], queue_operations=[])),
    ("def my_task(self, ctx, user_id): pass",
     dict(has_self_param=True, has_context_param=True, job_params=["ctx", "user_id"])),
    ("def my_task(job_queue, task_id): pass",
     dict(has_queue_param=True, has_job_param=True, job_params=["job_queue", "task_id"])),
])
def test_job_record(source, expected):
    record = function(source)
    assert record["is_job"] is True
    info = record["job_info"]
    assert list(info) == JOB_KEYS
    assert info.items() >= expected.items()
    assert info["task_options"] == expected.get("task_options", {})


@pytest.mark.parametrize("body,fires", [
    ("send_email.delay(uid)", False),
    ("ray.get(refs)", False),
    ("scheduler.start()", True),
    ("x = self.background_worker", True),
    ("if a:\n    pass\nelse:\n    queue.put(item)", True),
    ("for x in y:\n    task.run()", True),
    ("with lock:\n    task.run()", False),
    ("def inner():\n    task.run()", False),
    ("return task.run()", False),
])
def test_job_body_scan(body, fires):
    record = function("def upload(a):\n" + "".join("    " + line + "\n" for line in body.splitlines()))
    assert record["is_job"] is fires
    assert ("job_info" in record) is fires


# ---------------------------------------------------------------- e-mail


@pytest.mark.parametrize("source,expected", [
    ("""
     def send_welcome_email(to, subject, body):
         send_mail(subject, body, FROM, [to])
     """,
     dict(email_system="django", email_type="sender", is_django_email=True, email_operations=["send_mail"],
          email_params=[{"name": "to", "param_type": "recipient"}, {"name": "subject", "param_type": "subject"},
                        {"name": "body", "param_type": "content"}],
          has_recipient_params=True, has_subject_params=True, has_content_params=True)),
    ("""
     def notify_signup(user):
         sg = SendGridAPIClient(API_KEY)
         sg.send(message)
     """,
     dict(email_system="sendgrid", email_type="notification", is_notification=True, is_sendgrid=True,
          email_operations=["SendGridAPIClient", "sg.send"], service_operations=["SendGridAPIClient", "sg.send"],
          email_params=[{"name": "user"}])),
    # SMTP: found by the body test alone.
    ("""
     def deliver(msg, attachment_path):
         server = smtplib.SMTP(HOST, 587)
         server.login(USER, PASSWORD)
         server.sendmail(FROM, msg["To"], msg.as_string())
         server.quit()
     """,
     dict(email_system="smtp", email_type="unknown", is_smtp=True, email_operations=["smtplib.SMTP"],
          has_attachments=True, has_attachment_params=True)),
    ("""
     def email_receipt(order):
         ses = boto3.client("ses")
         ses.send_email(Source=FROM, Destination=order.to)
     """,
     dict(email_system="aws-ses", is_aws_ses=True, service_operations=["boto3.client", "ses.send_email"])),
    ("""
     def send_digest_template(user, html_body):
         html = render_template("digest_email.html", user=user)
         email_queue.put(html)
         msg.attach(pdf)
     """,
     dict(email_type="template", is_template_email=True, template_operations=["render_template"],
          queue_operations=["email_queue.put"], has_email_queue=True, has_attachments=True,
          has_html_content=True, has_content_params=True)),
    ("def validate_email_address(email):\n    validate_email(email)\n",
     dict(email_type="validation", is_email_validation=True, validation_operations=["validate_email"],
          email_params=[{"name": "email", "param_type": "recipient"}])),
    ("@require_email_confirmation\ndef dashboard(request):\n    pass\n",
     dict(email_system="django", is_django_email=True, is_email_validation=False)),
    ("@mailgun_webhook\n@smtp_relay\ndef inbound(request):\n    pass\n",
     dict(email_system="smtp", is_mailgun=True, is_smtp=True)),
    ("@email_template\n@newsletter_optin\ndef weekly(request):\n    pass\n",
     dict(email_system="flask-mail", is_flask_mail=True, is_newsletter=True)),
    ("def process_responses(items):\n    pass\n", dict(email_type="processor")),
    ("def send_notification(photo, self, cls):\n    pass\n",
     dict(email_type="notification", email_params=[{"name": "photo", "param_type": "recipient"},
                                                     {"name": "cls"}])),
    ("async def send_email(to):\n    await mailer.send(to)\n", dict(is_async_email=True, email_operations=[])),
    ("def send_html_mail(u):\n    x = send_html_mail_now(u)\n", dict(has_html_content=True)),
])
def test_email_record(source, expected):
    info = section_info(function(source), "email")
    assert list(info) == EMAIL_KEYS
    assert info.items() >= expected.items()


# ---------------------------------------------------------------- body tests


@pytest.mark.parametrize("section,body,expected", [
    ("database", "cursor.execute(sql)", False),
    ("database", "session.commit()", True),
    ("database", "x = self.db.users", True),
    ("database", "Model.select().where(x)", False),
    ("database", "await async_query(q)", False),
    ("database", "result = run_async_query(q)", True),
    ("database", "with engine.begin():\n    conn.execute(q)", False),
    ("database", "if a:\n    pass\nelse:\n    conn.execute(q)", True),
    ("database", "return User.objects.all()", False),
    ("email", "smtp_server.sendmail(a, b, msg)", True),
    ("email", "render_template('welcome_email.html', user=u)", False),
    ("email", "x = mail_template.render(u)", True),
    ("email", "newsletter.add(u)", True),
    ("email", "with smtplib.SMTP(host) as s:\n    s.send_message(m)", False),
    ("email", "sg.send(message)", False),
])
def test_body_tests(section, body, expected):
    assert fires(section, body) is expected
